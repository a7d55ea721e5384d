#include "qarn/timeline/timeline_entry.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/track/play_order.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"
#include "tests/support/protoc_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace qarn;
using enum timeline_flag;

namespace {

// An entry with every member away from its default.
qarn_timeline_entry full_entry()
{
	qarn_timeline_entry entry(radio_entry);
	entry.track_id = qarn_track_id("catalogue:track:7");
	std::strcpy(entry.collection_id, "collection-1");
	entry.collection_id_hash = 0xdeadbeef;
	std::strcpy(entry.channel_name, "Morning");
	std::strcpy(entry.channel_id, "channel-9");
	entry.channel_type = qarn_channel_type::COLLECTION;
	entry.artist_hashes = {11, 12, 13, 14, 15, 16};
	entry.album_hash = 77;
	entry.rewind_ctx = {1, 2, -3, 4};
	entry.duration = 185 * NS_PER_SEC + 250;
	entry.playback_start = 1'700'000'000 * NS_PER_SEC + 5;
	entry.collection_index = 12;
	entry.play_order = static_cast<int32_t>(play_order_t::smart_shuffle);
	entry.ondemand = 3;
	entry.score = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 1, true};
	entry.played_time = 90 * NS_PER_SEC;
	entry.timeline_hash = 0x80000001;
	entry.loudness = {-14.5f, -1.25f};
	entry.bitrate = bitrate_t::EXTREME;
	entry.content_provider = content_provider_id::TEST;
	std::strcpy(entry.content_type, "audio/ogg");
	entry.player_version = "3.1.0-77-abc";
	entry.playback_events.add(std::make_unique<qarn_playback_event_start>(5, 0, "r"));
	entry.scheduler_result = 2;
	entry.item_id = "item-1";
	entry.audio_url = http::url("http://cdn.example/a.ogg");
	entry.image_url = http::url("https://img.example:8443/i.jpg?s=800");
	entry.start_offset = 3 * NS_PER_SEC;
	entry.title = "Title";
	entry.description = "Description";
	entry.gain = -3.5f;
	entry.origin = origin_schedule{"s1", "p1"};
	entry.config_data = radio_data("scrobble-1");
	entry.flags = Started | Stopped | ScrobblePending | static_cast<timeline_flag>(uint64_t{1} << 63);
	return entry;
}

qarn_timeline_entry round_trip(const qarn_timeline_entry &entry)
{
	timeline_entry_data data;
	entry.pack_data(data);
	return qarn_timeline_entry::unpack_data(data);
}

std::string packed_bytes(const qarn_timeline_entry &entry)
{
	timeline_entry_data data;
	entry.pack_data(data);
	return data.SerializeAsString();
}

} // namespace

TEST(TimelineEntryData, EveryMemberComesBack)
{
	const qarn_timeline_entry entry = full_entry();
	const qarn_timeline_entry back = round_trip(entry);
	EXPECT_TRUE(back == entry);
	// Members equality leaves out.
	EXPECT_EQ(back.player_version, entry.player_version);
	EXPECT_EQ(back.scheduler_result, 2);
	EXPECT_EQ(back.item_id, "item-1");
	EXPECT_EQ(back.audio_url->to_string(), "http://cdn.example/a.ogg");
	EXPECT_EQ(back.audio_url->port, 80);
	EXPECT_EQ(back.image_url->to_string(), "https://img.example:8443/i.jpg?s=800");
	EXPECT_EQ(back.start_offset, 3 * NS_PER_SEC);
	EXPECT_EQ(back.title, "Title");
	EXPECT_EQ(back.description, "Description");
	EXPECT_EQ(back.gain, -3.5f);
	EXPECT_EQ(back.origin, entry.origin);
	EXPECT_EQ(*qarn_timeline_entry_data_radio_accessor::get_radio_data(back), "scrobble-1");
	ASSERT_EQ(back.playback_events.events().size(), 1u);
	EXPECT_TRUE(back.playback_events.events()[0]->equals(*entry.playback_events.events()[0]));
	EXPECT_EQ(back.playback_events.get_next_id(), 1);

	// The wire form as the schema reads it.
	EXPECT_EQ(test::protoc_decode("qarn.timeline_entry_data", packed_bytes(entry)),
		  "id: \"catalogue:track:7\"\n"
		  "collection_id: \"collection-1\"\n"
		  "collection_id_hash: 3735928559\n"
		  "channel_name: \"Morning\"\n"
		  "channel_id: \"channel-9\"\n"
		  "channel_type: PLAYBACK_SOURCE_TYPE_PLAYLIST\n"
		  "artist_hashes: 11\n"
		  "artist_hashes: 12\n"
		  "artist_hashes: 13\n"
		  "artist_hashes: 14\n"
		  "artist_hashes: 15\n"
		  "artist_hashes: 16\n"
		  "album_hash: 77\n"
		  "duration {\n  seconds: 185\n  nanos: 250\n}\n"
		  "playback_start {\n  seconds: 1700000000\n  nanos: 5\n}\n"
		  "collection_index: 12\n"
		  "play_order: PLAY_ORDER_SMART_SHUFFLE\n"
		  "ondemand: OndemandTrackType_Queue\n"
		  "score {\n  track_age: 0.1\n  artist_age: 0.2\n  album_age: 0.3\n  offline: 0.4\n  random: 0.5\n"
		  "  timeline_separation: 0.6\n  collection_separation: 0.7\n  prefetched_but_not_played: 1\n"
		  "  excluded: true\n}\n"
		  "played_time {\n  seconds: 90\n}\n"
		  "scrobble_id: \"scrobble-1\"\n"
		  "timeline_hash: 2147483649\n"
		  "bitrate: BITRATE_EXTREME\n"
		  "content_provider: ContentProviderId_TEST_REST\n"
		  "content_type: \"audio/ogg\"\n"
		  "player_version: \"3.1.0-77-abc\"\n"
		  "scheduler_result: 2\n"
		  "flags: 9223376434901287008\n"
		  "rewind_ctx {\n  collection_hash: 1\n  slot_hash: 2\n  change_id: -3\n  position: 4\n}\n"
		  "loudness_info {\n  integrated_track: -14.5\n  max_true_peak: -1.25\n}\n"
		  "item_id: \"item-1\"\n"
		  "audio_url: \"http://cdn.example/a.ogg\"\n"
		  "image_url: \"https://img.example:8443/i.jpg?s=800\"\n"
		  "start_offset {\n  seconds: 3\n}\n"
		  "title: \"Title\"\n"
		  "description: \"Description\"\n"
		  "gain {\n  gain: -3.5\n}\n"
		  "backend_config_type: BackendConfigurationType_RADIO\n"
		  "playback_events {\n  start {\n    time {\n      nanos: 5\n    }\n    position {\n    }\n"
		  "    reply_to: \"r\"\n  }\n}\n"
		  "origin {\n  schedule {\n    schedule_id: \"s1\"\n    playlist_id: \"p1\"\n  }\n}\n");
}

TEST(TimelineEntryData, EnumerationsMapThroughTheirTables)
{
	struct row {
		const char *what;
		void (*set)(qarn_timeline_entry &);
		void (*check)(const qarn_timeline_entry &);
	};
	const row rows[] = {
		{"play order 1 has no stored value",
		 [](qarn_timeline_entry &e) { e.play_order = 1; },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.play_order, -1); }},
		{"play order linear",
		 [](qarn_timeline_entry &e) { e.play_order = 2; },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.play_order, 2); }},
		{"play order unknown",
		 [](qarn_timeline_entry &e) { e.play_order = -1; },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.play_order, -1); }},
		{"play order shuffled",
		 [](qarn_timeline_entry &e) { e.play_order = 0; },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.play_order, 0); }},
		{"provider 4 has no stored value",
		 [](qarn_timeline_entry &e) { e.content_provider = static_cast<content_provider_id>(4); },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.content_provider, content_provider_id::NONE); }},
		{"provider kelvane",
		 [](qarn_timeline_entry &e) { e.content_provider = content_provider_id::KELVANE; },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.content_provider, content_provider_id::KELVANE); }},
		{"bitrate out of range",
		 [](qarn_timeline_entry &e) { e.bitrate = static_cast<bitrate_t>(5); },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.bitrate, bitrate_t::NA); }},
		{"on demand out of range",
		 [](qarn_timeline_entry &e) { e.ondemand = 4; },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.ondemand, 0); }},
		{"channel type out of range",
		 [](qarn_timeline_entry &e) { e.channel_type = static_cast<qarn_channel_type>(3); },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.channel_type, qarn_channel_type::NONE); }},
		{"channel type schedule",
		 [](qarn_timeline_entry &e) { e.channel_type = qarn_channel_type::SCHEDULE; },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(e.channel_type, qarn_channel_type::SCHEDULE); }},
		{"vesk entry keeps its token",
		 [](qarn_timeline_entry &e) { e.config_data = vesk_data(); },
		 [](const qarn_timeline_entry &e) {
			 EXPECT_TRUE(qarn_timeline_entry_data_vesk_accessor::has_vesk_data(e));
		 }},
		{"origins of every kind",
		 [](qarn_timeline_entry &e) { e.origin = origin_smart_shuffle{}; },
		 [](const qarn_timeline_entry &e) {
			 EXPECT_TRUE(std::holds_alternative<origin_smart_shuffle>(*e.origin));
		 }},
		{"manually queued",
		 [](qarn_timeline_entry &e) { e.origin = origin_manually_queued{}; },
		 [](const qarn_timeline_entry &e) {
			 EXPECT_TRUE(std::holds_alternative<origin_manually_queued>(*e.origin));
		 }},
		{"playlist",
		 [](qarn_timeline_entry &e) { e.origin = origin_playlist{"p7"}; },
		 [](const qarn_timeline_entry &e) { EXPECT_EQ(*e.origin, playback_item_origin(origin_playlist{"p7"})); }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		qarn_timeline_entry entry = full_entry();
		r.set(entry);
		r.check(round_trip(entry));
	}

	// Stored numbers the player has no value for read as defaults.
	timeline_entry_data data;
	data.set_play_order(static_cast<PlayOrder>(7));
	data.set_content_provider(static_cast<ContentProviderId>(9));
	data.set_bitrate(static_cast<Bitrate>(5));
	data.set_channel_type(static_cast<PlaybackSourceType>(8));
	data.set_ondemand(static_cast<OndemandTrackType>(-2));
	data.set_backend_config_type(static_cast<BackendConfigurationType>(0));
	data.set_scrobble_id("s-9");
	data.mutable_origin(); // present without a member
	const qarn_timeline_entry entry = qarn_timeline_entry::unpack_data(data);
	EXPECT_EQ(entry.play_order, -1);
	EXPECT_EQ(entry.content_provider, content_provider_id::NONE);
	EXPECT_EQ(entry.bitrate, bitrate_t::NA);
	EXPECT_EQ(entry.channel_type, qarn_channel_type::NONE);
	EXPECT_EQ(entry.ondemand, 0);
	EXPECT_EQ(*qarn_timeline_entry_data_radio_accessor::get_radio_data(entry), "s-9");
	EXPECT_FALSE(entry.origin.has_value());
	// Repacked as radio.
	timeline_entry_data repacked;
	entry.pack_data(repacked);
	EXPECT_EQ(repacked.backend_config_type(), BackendConfigurationType_RADIO);
}

TEST(TimelineEntryData, OptionalMembersAreAbsentOnTheWire)
{
	qarn_timeline_entry entry(radio_entry);
	const std::string text = test::protoc_decode("qarn.timeline_entry_data", packed_bytes(entry));
	// Times, score, rewind context and loudness are always written; gain,
	// origin, item and URLs only when present.
	EXPECT_EQ(text, "duration {\n}\nplayback_start {\n}\nscore {\n}\nplayed_time {\n}\nrewind_ctx {\n}\n"
			"loudness_info {\n}\nstart_offset {\n}\n"
			"backend_config_type: BackendConfigurationType_RADIO\n");
	const qarn_timeline_entry back = round_trip(entry);
	EXPECT_FALSE(back.gain || back.origin || back.item_id || back.audio_url || back.image_url);
	// The hash always belongs to the id text, the empty one included.
	EXPECT_EQ(back.track_id.get_hash(), 0x811c9dc5u);
	EXPECT_TRUE(back == entry);
}

TEST(TimelineEntryData, TextsTooLongAreRefusedWholeAndLogged)
{
	timeline_entry_data data;
	full_entry().pack_data(data);
	data.set_channel_name(std::string(200, 'n'));
	data.set_id(std::string(129, 'i'));
	data.set_collection_id(std::string(256, 'c'));
	data.set_channel_id(std::string(256, 'h'));
	data.set_content_type(std::string(127, 't'));

	test::captured_log logs;
	const qarn_timeline_entry entry = qarn_timeline_entry::unpack_data(data);
	EXPECT_STREQ(entry.channel_name, "");
	EXPECT_TRUE(entry.track_id.empty());
	EXPECT_EQ(entry.track_id.get_hash(), 0x811c9dc5u);
	EXPECT_STREQ(entry.channel_id, "");
	// The ones that fit, to the last byte, stay.
	EXPECT_EQ(std::strlen(entry.collection_id), 256u);
	EXPECT_EQ(std::strlen(entry.content_type), 127u);
	EXPECT_EQ(entry.title, "Title");
	EXPECT_EQ(test::count_containing(logs, "too big for destination buffer"), 3u);
	EXPECT_EQ(test::count_containing(logs, "unpack_data"), 2u);
}

TEST(TimelineEntryData, LoudnessThatIsNotAFiniteNumberReadsAsAbsent)
{
	for (const float bad : {NAN, INFINITY, -INFINITY}) {
		SCOPED_TRACE(bad);
		timeline_entry_data data;
		full_entry().pack_data(data);
		data.mutable_loudness_info()->set_integrated_track(bad);
		data.mutable_loudness_info()->set_max_true_peak(bad);
		test::captured_log logs;
		const qarn_timeline_entry entry = qarn_timeline_entry::unpack_data(data);
		EXPECT_EQ(entry.loudness.integrated_track, 0.0f);
		EXPECT_EQ(entry.loudness.max_true_peak, 0.0f);
		EXPECT_EQ(logs.texts(LOG_COLLECTION, log_severity::WARN).size(), 2u);
		EXPECT_EQ(entry.title, "Title") << "the rest of the entry is kept";
	}
}

TEST(TimelineEntryData, PasswordsOfUrlsAreNotStored)
{
	qarn_timeline_entry entry(radio_entry);
	entry.audio_url = http::url("https://user:secret@cdn.example/a.ogg");
	timeline_entry_data data;
	entry.pack_data(data);
	EXPECT_EQ(data.audio_url(), "https://user@cdn.example/a.ogg");
}
