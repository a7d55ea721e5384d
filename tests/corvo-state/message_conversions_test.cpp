// The core's track and timeline records as messages, and which differences
// make two timeline entries count as different.

#include "corvo-state/message_conversions.h"
#include "proto-util/time_convert.h"
#include "tests/corvo-state/fake_channel_collections.h"
#include "protos/corvo-state/sequencing.pb.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track/track.h"
#include "qarn/track/track_full.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace corvo_state;

// Fills one full track record by hand and checks the limits of the conversion: the artist count is
// cut to five, and the album's display is present although the test sets no colours or image path.
TEST(MessageConversions, ATrackKeepsFiveArtistsAndAlwaysHasItsAlbum)
{
	qarn::qarn_track index;
	// More artists than the message may carry, so the expected five shows that the count is capped
	// and not copied.
	index.num_artists = 7;
	index.duration_ms = 2000;
	qarn::qarn_track_full full;
	// The full record only points to the index record, which is declared first and so outlives it.
	// The duration expected below is set on the index record alone, so the conversion has to
	// follow this pointer.
	full.index_record = &index;
	full.id = qarn::qarn_track_id("t1");
	std::strcpy(full.title, "One");
	for (int i = 0; i < qarn::qarn_track_full::MAX_ARTISTS; ++i)
		std::strcpy(full.artists[i], "A");
	// The largest 16-bit value must come out as -1 in the message, not as a width of 65535 pixels.
	full.images[0].width = 65535;
	Track track;
	fill_track(track, full);
	EXPECT_EQ(track.artists_size(), 5);
	EXPECT_EQ(track.id(), "t1");
	EXPECT_EQ(track.duration_ms(), 2000);
	EXPECT_EQ(track.album().display().image().sizes().image_width(), -1);
	EXPECT_TRUE(track.album().display().has_colors());
	EXPECT_TRUE(track.album().display().image().sizes().corvo_file_path().empty());
}

// Order 1 is the odd one out: it gives no presets at all. Reading the mode of absent presets
// yields the field's default, AUTO, the same mode that order -1 sets explicitly, so only the
// presence check tells these two apart.
TEST(MessageConversions, AnEntrysPlayOrderBecomesItsPreset)
{
	struct order_case {
		int32_t order;
		bool has_presets;
		qarn::PlaybackOrder mode;
	};
	for (const order_case &c : {order_case{-1, true, qarn::PLAYBACK_ORDER_AUTO},
				    {0, true, qarn::PLAYBACK_ORDER_SHUFFLE},
				    {1, false, qarn::PLAYBACK_ORDER_AUTO},
				    {2, true, qarn::PLAYBACK_ORDER_LINEAR},
				    {3, true, qarn::PLAYBACK_ORDER_SMART_SHUFFLE}}) {
		qarn::qarn_timeline_entry entry;
		entry.play_order = c.order;
		entry.channel_type = static_cast<qarn::qarn_channel_type>(1);
		std::strcpy(entry.channel_id, "ch");
		PlaybackSource source;
		// Two steps: the entry is first reduced to its source, then that source is written to the
		// message. Type, id and presets all have to survive both.
		fill_playback_source(source, playback_source_of_entry(entry));
		EXPECT_EQ(source.has_presets(), c.has_presets) << c.order;
		EXPECT_EQ(source.presets().playback_mode(), c.mode) << c.order;
		EXPECT_EQ(source.source_type(), qarn::PLAYBACK_SOURCE_TYPE_SCHEDULE);
		EXPECT_EQ(source.id(), "ch");
	}
}

// The statistics of what a channel plays now are summed over its
// collections; only a collection channel takes the first one's playlist type.
TEST(MessageConversions, AChannelSourceSumsTheStatisticsOfWhatItPlaysNow)
{
	using qarn::NS_PER_SEC;
	// Held by shared pointer because the channel's list takes those, and because the loop further
	// down changes its type while the channel plays it.
	auto station = std::make_shared<test::stats_collection>();
	station->type = "station";
	station->tracks = 10;
	station->playable = 8;
	station->offline = 4;
	station->offline_playable = 3;
	station->total = 600 * NS_PER_SEC;
	station->total_playable = 480 * NS_PER_SEC;
	station->offline_duration = 240 * NS_PER_SEC;
	station->offline_duration_playable = 180 * NS_PER_SEC;
	// Fits in 32 unsigned bits alone, as does the second collection's size, but their sum of
	// 5,000,000,000 does not.
	station->offline_kib = 3'000'000'000;
	// A copy of all figures, so each sum except the size is twice the station's: 10 + 10 tracks,
	// 480 + 480 playable seconds. The type is changed so that the check of the playlist type shows
	// which collection it came from.
	auto second = std::make_shared<test::stats_collection>(*station);
	second->type = "playlist";
	second->offline_kib = 2'000'000'000;

	test::collections_channel channel;
	channel.playing = {station, second};
	PlaybackSource source;
	fill_playback_source_from_channel(source, channel, 1234 * NS_PER_SEC);
	// The time given to the conversion must reach the channel unchanged, since it decides what
	// counts as playing now.
	EXPECT_EQ(channel.asked_at, 1234 * NS_PER_SEC);
	EXPECT_EQ(channel.asked_flags, qarn::qarn_channel_interface::COLLECTIONS_ACTIVE);
	EXPECT_EQ(source.id(), "ch-1");
	EXPECT_EQ(source.name(), "Morning");
	EXPECT_EQ(source.source_type(), qarn::PLAYBACK_SOURCE_TYPE_PLAYLIST);
	EXPECT_EQ(source.display().image().sizes().corvo_url(), "https://images.example/ch-1.jpg");
	const TrackStatistics &stats = source.track_statistics();
	EXPECT_EQ(stats.total(), 20);
	EXPECT_EQ(stats.total_playable(), 16);
	EXPECT_EQ(stats.offline(), 8);
	EXPECT_EQ(stats.offline_playable(), 6);
	// The message holds durations as protobuf messages, so they are turned back into nanoseconds
	// before comparing.
	EXPECT_EQ(qarn::from_duration(stats.total_duration()), 1200 * NS_PER_SEC);
	EXPECT_EQ(qarn::from_duration(stats.total_duration_playable()), 960 * NS_PER_SEC);
	EXPECT_EQ(qarn::from_duration(stats.offline_duration()), 480 * NS_PER_SEC);
	EXPECT_EQ(qarn::from_duration(stats.offline_duration_playable()), 360 * NS_PER_SEC);
	EXPECT_EQ(stats.offline_size_kib(), 5'000'000'000) << "summed in 64 bits";
	// The station comes first in the list; the second collection's "playlist" has no say.
	EXPECT_EQ(source.type(), PLAYLIST_TYPE_STATION);
	EXPECT_FALSE(source.has_presets());

	// Each row spoils one condition for a playlist type: a channel of another type, a text in the
	// wrong case, or no collection to read. The "queue" row meets them all and shows that the
	// mapping is not limited to stations.
	const struct {
		qarn::qarn_channel_type type;
		const char *first;
		bool empty;
		PlaylistType expected;
	} cases[] = {
		{qarn::qarn_channel_type::SCHEDULE, "station", false, PLAYLIST_TYPE_UNSPECIFIED},
		{qarn::qarn_channel_type::COLLECTION, "Station", false, PLAYLIST_TYPE_UNSPECIFIED},
		{qarn::qarn_channel_type::COLLECTION, "queue", false, PLAYLIST_TYPE_QUEUE},
		{qarn::qarn_channel_type::COLLECTION, "station", true, PLAYLIST_TYPE_UNSPECIFIED},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.first);
		// Changes the shared collection itself, so it must happen before the conversion reads it.
		// The second collection is a separate copy and is not in the list any more.
		station->type = c.first;
		channel.type = c.type;
		channel.playing = c.empty ? std::vector<std::shared_ptr<qarn::qarn_collection_interface>>{}
					  : std::vector<std::shared_ptr<qarn::qarn_collection_interface>>{station};
		PlaybackSource other;
		fill_playback_source_from_channel(other, channel, 0);
		EXPECT_EQ(other.type(), c.expected);
		// Statistics are present even when nothing plays; they then hold zeros instead of being
		// left out.
		EXPECT_TRUE(other.has_track_statistics());
		EXPECT_EQ(other.track_statistics().total(), c.empty ? 0 : 10);
	}
}

TEST(CompareIgnoreCriteria, ListsItsPathsAndTheWayToThem)
{
	// The counts are exact, so a path added to or dropped from either list fails here and has to
	// be changed along with it.
	EXPECT_EQ(CompareIgnoreCriteria(CompareIgnoreCriteria::PLAYBACK_SOURCE).paths().size(), 11u);
	EXPECT_EQ(CompareIgnoreCriteria(CompareIgnoreCriteria::TIMELINE_ENTRY).paths().size(), 15u);
	// A value that is neither of the two kinds gives an empty list, not an error.
	EXPECT_TRUE(CompareIgnoreCriteria(2).paths().empty());
}

namespace {

// The differencer with the criteria: the verdict the field-by-field
// comparison must give.
bool differencer_verdict(const TimelineEntry &a, const TimelineEntry &b)
{
	google::protobuf::util::MessageDifferencer differencer;
	// The differencer takes ownership of the criteria, so nothing deletes them here.
	differencer.AddIgnoreCriteria(new CompareIgnoreCriteria(CompareIgnoreCriteria::TIMELINE_ENTRY));
	return differencer.Compare(a, b);
}

// The mutable accessors create whatever is missing on the way down. In the base entry these
// messages already exist, so a case that uses this changes only the field it sets.
Display::Image::Sizes &source_sizes(TimelineEntry &e)
{
	return *e.mutable_playback_source()->mutable_display()->mutable_image()->mutable_sizes();
}

} // namespace

// Starts from one entry and applies a single change per case. The base has a track, a source and
// image sizes but no colours, statistics or presets, which is what lets the last cases test an
// empty message against an absent one.
TEST(CompareIgnoreCriteria, OnlyTheListedFieldsMakeEntriesDiffer)
{
	TimelineEntry base;
	base.mutable_track()->set_id("t1");
	base.mutable_track()->set_title("One");
	base.set_timeline_id("1000");
	base.mutable_playback_source()->set_name("Morning");
	base.mutable_playback_source()->mutable_display()->mutable_image()->mutable_sizes()->set_corvo_url("u");
	struct change_case {
		const char *what;
		std::function<void(TimelineEntry &)> change;
		// The verdict expected of both comparisons: true when the changed field is one that does
		// not count.
		bool same;
	};
	const change_case cases[] = {
		{"title", [](TimelineEntry &e) { e.mutable_track()->set_title("Two"); }, true},
		{"from queue", [](TimelineEntry &e) { e.set_from_queue(true); }, true},
		{"timestamp", [](TimelineEntry &e) { e.mutable_timestamp()->set_seconds(5); }, true},
		{"origin", [](TimelineEntry &e) { e.mutable_origin()->mutable_smart_shuffle(); }, true},
		{"image width", [](TimelineEntry &e) {
			 // Width and height are ignored, while the address and file path in the same sizes
			 // message count, so the sizes cannot be compared as a whole.
			 e.mutable_playback_source()->mutable_display()->mutable_image()->mutable_sizes()->set_image_width(3);
		 }, true},
		{"timeline id", [](TimelineEntry &e) { e.set_timeline_id("1001"); }, false},
		{"track id", [](TimelineEntry &e) { e.mutable_track()->set_id("t2"); }, false},
		{"source name", [](TimelineEntry &e) { e.mutable_playback_source()->set_name("Evening"); }, false},
		{"secondary colour", [](TimelineEntry &e) {
			 e.mutable_playback_source()->mutable_display()->mutable_colors()->mutable_secondary()->set_hex("#fff");
		 }, false},
		{"statistics", [](TimelineEntry &e) { e.mutable_playback_source()->mutable_track_statistics()->set_total(3); },
		 false},
		{"statistics' duration", [](TimelineEntry &e) {
			 // A single nanosecond, two levels below the source: the statistics count in full
			 // depth, not just their direct fields.
			 e.mutable_playback_source()->mutable_track_statistics()->mutable_offline_duration()->set_nanos(1);
		 }, false},
		{"image height", [](TimelineEntry &e) { source_sizes(e).set_image_height(4); }, true},
		{"presets", [](TimelineEntry &e) {
			 // Presets never count, neither with a mode set here nor as an empty message in the
			 // last case.
			 e.mutable_playback_source()->mutable_presets()->set_playback_mode(qarn::PLAYBACK_ORDER_LINEAR);
		 }, true},
		{"artists", [](TimelineEntry &e) { e.mutable_track()->add_artists()->set_name("A"); }, true},
		{"source id", [](TimelineEntry &e) { e.mutable_playback_source()->set_id("s2"); }, false},
		{"source type", [](TimelineEntry &e) {
			 e.mutable_playback_source()->set_source_type(qarn::PLAYBACK_SOURCE_TYPE_SCHEDULE);
		 }, false},
		{"playlist type", [](TimelineEntry &e) { e.mutable_playback_source()->set_type(PLAYLIST_TYPE_QUEUE); },
		 false},
		{"image address", [](TimelineEntry &e) { source_sizes(e).set_corvo_url("v"); }, false},
		{"image file", [](TimelineEntry &e) { source_sizes(e).set_corvo_file_path("/f"); }, false},
		// Presence counts, as the differencer has it: an empty message
		// against none differs.
		{"no track", [](TimelineEntry &e) { e.clear_track(); }, false},
		{"no source", [](TimelineEntry &e) { e.clear_playback_source(); }, false},
		{"no display", [](TimelineEntry &e) { e.mutable_playback_source()->clear_display(); }, false},
		{"no image sizes", [](TimelineEntry &e) {
			 e.mutable_playback_source()->mutable_display()->mutable_image()->clear_sizes();
		 }, false},
		{"empty colours", [](TimelineEntry &e) {
			 // Sets no colour, yet the entries differ because the base has no colours message at
			 // all.
			 e.mutable_playback_source()->mutable_display()->mutable_colors();
		 }, false},
		{"empty statistics", [](TimelineEntry &e) { e.mutable_playback_source()->mutable_track_statistics(); },
		 false},
		{"empty presets", [](TimelineEntry &e) { e.mutable_playback_source()->mutable_presets(); }, true},
	};
	for (const change_case &c : cases) {
		// A fresh copy per case keeps changes from piling up; otherwise one counted change would
		// make all later cases differ.
		TimelineEntry changed = base;
		c.change(changed);
		EXPECT_EQ(same_timeline_entry(base, changed), c.same) << c.what;
		// Also compared the other way round, since a field or message present on one side only
		// must give the same verdict whichever side has it.
		EXPECT_EQ(same_timeline_entry(changed, base), c.same) << c.what;
		// Checks the expected value itself against the differencer, so a wrong entry in the table
		// cannot pass just because the field-by-field comparison shares the mistake.
		EXPECT_EQ(differencer_verdict(base, changed), c.same) << c.what;
	}
}
