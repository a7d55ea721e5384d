/*
 * Packs messages into protobuf Any values, unpacks them again, and checks how text that is not
 * UTF-8 fares on the way. The Pack tests go through qarn_pack_from and qarn_unpack_to, where a
 * null result means success. The Utf8 tests call the checking and cleaning helpers directly, on
 * plain strings, on serialized bytes with a descriptor, and on whole messages. Both groups expect
 * one '?' for each bad byte, so cleaned text keeps its length.
 */
#include "proto-util/pack.h"
#include "proto-util/utf8_clean.h"
#include "protos/module-data/module_data.pb.h"

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

using namespace qarn;

TEST(Pack, TypeUrlIsDefaultPrefixAndFullName)
{
	session_module_data session;
	session.set_playback_order(PLAYBACK_ORDER_LINEAR);
	google::protobuf::Any any;
	ASSERT_EQ(qarn_pack_from(any, session), nullptr);
	EXPECT_EQ(any.type_url(), "type.googleapis.com/qarn.session_module_data");

	// A nested type joins its parent's name with a dot in the URL, although the C++ class name
	// joins them with an underscore.
	schedule_channel_data_slot_data slot;
	slot.set_id("s");
	ASSERT_EQ(qarn_pack_from(any, slot), nullptr);
	EXPECT_EQ(any.type_url(), "type.googleapis.com/qarn.schedule_channel_data.slot_data");
}

TEST(Pack, UnpackChecksOnlyTheNameAfterTheLastSlash)
{
	session_module_data session;
	session.set_playback_order(PLAYBACK_ORDER_SMART_SHUFFLE);
	const std::string value = session.SerializeAsString();

	struct {
		const char *url;
		// Works as a switch: the text is not decoded, and any non-null value makes the loop use
		// the single byte 0x0a.
		const char *value_hex; // nullptr: the session's bytes
		bool accepted;
	} cases[] = {
		{"type.googleapis.com/qarn.session_module_data", nullptr, true},
		{"other.example/any/path/qarn.session_module_data", nullptr, true},
		{"/qarn.session_module_data", nullptr, true},
		{"qarn.session_module_data", nullptr, false}, // no slash
		{"type.googleapis.com/qarn.timeline_module_data", nullptr, false},
		{"type.googleapis.com/session_module_data", nullptr, false},
		{"type.googleapis.com/qarn.session_module_data/", nullptr, false},
		{"", nullptr, false},
		{"type.googleapis.com/qarn.session_module_data", "0a", false}, // cut short
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		google::protobuf::Any any;
		any.set_type_url(c.url);
		// 0x0a is the tag of field 1 with a length-delimited value (1 << 3 | 2). No length follows
		// it, so parsing must fail even though the URL names the right type.
		any.set_value(c.value_hex ? std::string("\x0a", 1) : value);
		// Declared inside the loop so that a playback order read by an accepted case cannot carry
		// over into the next one.
		session_module_data read;
		const ret_t ret = qarn_unpack_to(any, read);
		if (c.accepted) {
			EXPECT_EQ(ret, nullptr);
			EXPECT_EQ(read.playback_order(), PLAYBACK_ORDER_SMART_SHUFFLE);
		} else {
			// ASSERT rather than EXPECT, because the next lines dereference ret.
			ASSERT_NE(ret, nullptr);
			EXPECT_EQ(ret->get_code(), FAIL_BAD_DATA);
			EXPECT_EQ(ret->get_message(), "failed to unpack data");
		}
	}
}

TEST(Pack, EmptyAnyOfAModuleWithoutStateUnpacksNothing)
{
	// An Any with nothing set has an empty URL, which holds no slash, so it is refused like the
	// empty URL in the table above.
	google::protobuf::Any empty;
	session_module_data read;
	EXPECT_EQ(ret_code(qarn_unpack_to(empty, read)), FAIL_BAD_DATA);
}

TEST(Pack, TextThatIsNotUtf8IsCleanedSoTheEntryReadsBack)
{
	timeline_module_data timeline;
	auto *entry = timeline.add_entries();
	entry->set_id("track-1");
	// 0xe9 would open a three-byte sequence, but a space follows it. That one byte becomes '?' and
	// the space stays.
	entry->set_title("Caf\xe9 del Mar"); // Latin-1, not UTF-8
	entry->set_channel_name("Lounge \xc3\xa9t\xc3\xa9");
	entry->mutable_playback_events()->Add()->mutable_stop()->set_reply_to("r\xff\xfe");
	// A lead byte with nothing after it, placed one message deeper, so cleaning has to reach
	// nested entries as well.
	timeline.mutable_unscrobbled_entries()->add_entries()->set_id("\xc3");

	google::protobuf::Any any;
	ASSERT_EQ(qarn_pack_from(any, timeline), nullptr);
	// The caller's message is left alone.
	EXPECT_EQ(entry->title(), "Caf\xe9 del Mar");

	timeline_module_data read;
	ASSERT_EQ(qarn_unpack_to(any, read), nullptr);
	EXPECT_EQ(read.entries(0).id(), "track-1");
	EXPECT_EQ(read.entries(0).title(), "Caf? del Mar");
	EXPECT_EQ(read.entries(0).channel_name(), "Lounge \xc3\xa9t\xc3\xa9");
	EXPECT_EQ(read.entries(0).playback_events(0).stop().reply_to(), "r??");
	EXPECT_EQ(read.unscrobbled_entries().entries(0).id(), "?");
}

TEST(Pack, ChannelDataInsideAnAnyIsCleanedWhenPacked)
{
	schedule_channel_data schedule;
	schedule.set_name("Morning \x80");
	schedule.add_slots()->add_collection_ids("c\xc0\xaf"); // overlong '/'

	channel_db_module_data store;
	auto *channel = store.add_channels();
	channel->set_id("ch");
	channel->set_type(PLAYBACK_SOURCE_TYPE_SCHEDULE);
	// The schedule must be packed first: it then sits inside the channel as the serialized bytes
	// of an Any, and the store is packed around it. Reading back takes two unpacks in the opposite
	// order.
	ASSERT_EQ(qarn_pack_from(*channel->mutable_data(), schedule), nullptr);
	google::protobuf::Any any;
	ASSERT_EQ(qarn_pack_from(any, store), nullptr);

	channel_db_module_data read_store;
	ASSERT_EQ(qarn_unpack_to(any, read_store), nullptr);
	schedule_channel_data read;
	ASSERT_EQ(qarn_unpack_to(read_store.channels(0).data(), read), nullptr);
	EXPECT_EQ(read.name(), "Morning ?");
	EXPECT_EQ(read.slots(0).collection_ids(0), "c??");
}

TEST(Utf8, ValidityFollowsTheParser)
{
	// Each case is also put through the protobuf parser, which must agree.
	const struct {
		const char *name;
		std::string text;
		bool valid;
		// Null skips the comparison below. The case with a NUL inside needs this, since comparing
		// with a C string would stop at the NUL and see "a" instead of three bytes.
		const char *cleaned;
	} cases[] = {
		{"ascii", "plain", true, "plain"},
		{"two bytes", "\xc3\xa9", true, "\xc3\xa9"},
		{"three bytes", "\xe2\x82\xac", true, "\xe2\x82\xac"},
		{"four bytes", "\xf0\x9f\x8e\xb5", true, "\xf0\x9f\x8e\xb5"},
		{"last code point", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
		{"nul inside", std::string("a\0b", 3), true, nullptr},
		{"lone continuation", "a\x80z", false, "a?z"},
		{"overlong two", "\xc0\xaf", false, "??"},
		{"overlong three", "\xe0\x80\xaf", false, "???"},
		{"surrogate", "\xed\xa0\x80", false, "???"},
		{"above U+10FFFF", "\xf4\x90\x80\x80", false, "????"},
		{"cut short at end", "ab\xe2\x82", false, "ab??"},
		{"cut short before ascii", "\xe2\x82z", false, "??z"},
		{"five-byte form", "\xf8\x88\x80\x80\x80", false, "?????"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(utf8_is_valid(c.text), c.valid);

		PlaybackOriginPlaylist message;
		message.set_playlist_id(c.text);
		PlaybackOriginPlaylist parsed;
		// Serializing still writes the bad bytes; it is the parse that refuses them. So the parse
		// result must equal the expected validity.
		EXPECT_EQ(parsed.ParseFromString(message.SerializeAsString()), c.valid);

		std::string cleaned = c.text;
		utf8_clean(cleaned);
		EXPECT_TRUE(utf8_is_valid(cleaned));
		EXPECT_EQ(cleaned.size(), c.text.size());
		if (c.cleaned) {
			EXPECT_EQ(cleaned, c.cleaned);
		}
	}
}

TEST(Utf8, SerializedCheckFindsTextAtEveryDepth)
{
	// A bad byte in a one-of member inside a repeated message inside the
	// timeline, and one in a repeated string of a slot; numbers and times
	// around them must not be mistaken for text.
	timeline_module_data timeline;
	timeline.set_offset(1000);
	auto *entry = timeline.add_entries();
	entry->set_id("ok");
	// All bits set gives a varint of nine 0xff bytes and a final 0x01, which would fail as UTF-8
	// if the check took it for text.
	entry->set_flags(~uint64_t{0});
	entry->mutable_playback_start()->set_seconds(-5);
	entry->mutable_score()->set_random(1e300);
	entry->add_artist_hashes(0xffffffffu);
	auto *pause = entry->add_playback_events()->mutable_pause();
	pause->set_reply_to("fine");
	// The true result comes first, so that the false one below can be due only to the changed
	// reply_to.
	EXPECT_TRUE(serialized_text_is_utf8(timeline.GetDescriptor(), timeline.SerializeAsString()));
	pause->set_reply_to("bad\xff");
	EXPECT_FALSE(serialized_text_is_utf8(timeline.GetDescriptor(), timeline.SerializeAsString()));

	schedule_channel_data schedule;
	auto *slot = schedule.add_slots();
	slot->add_collection_ids("a");
	// The first two of the three bytes of a euro sign. It is the second element, so a check that
	// stopped after the first would miss it; line by line below, completing the character turns
	// the result to true.
	slot->add_collection_ids("\xe2\x82");
	slot->mutable_rrule()->set_interval(300);
	EXPECT_FALSE(serialized_text_is_utf8(schedule.GetDescriptor(), schedule.SerializeAsString()));
	slot->set_collection_ids(1, "\xe2\x82\xac");
	EXPECT_TRUE(serialized_text_is_utf8(schedule.GetDescriptor(), schedule.SerializeAsString()));
}

TEST(Utf8, FindNamesEveryBadFieldOnce)
{
	soundzone_module_data zone;
	zone.mutable_location()->set_city("K\xf6ln");
	zone.mutable_location()->set_name("fine");
	zone.mutable_soundzone()->set_timezone("Europe/\xff");
	blocked_track_module_data blocked;
	auto *e = blocked.add_entries();
	e->add_reasons("\xff");
	e->add_reasons("\xfe");

	// Names are built from the message type's full name and the field, not from the path through
	// the outer message. The vectors are compared in order, and the valid location name must not
	// appear.
	EXPECT_EQ(find_invalid_utf8(zone),
		  (std::vector<std::string>{"qarn.soundzone_module_data.location_data.city",
					    "qarn.soundzone_module_data.soundzone_data.timezone"}));
	// Two bad elements of one repeated field give a single name.
	EXPECT_EQ(find_invalid_utf8(blocked),
		  (std::vector<std::string>{"qarn.blocked_track_module_data.blocked_entry.reasons"}));
	EXPECT_FALSE(serialized_text_is_utf8(zone.GetDescriptor(), zone.SerializeAsString()));
	EXPECT_FALSE(serialized_text_is_utf8(blocked.GetDescriptor(), blocked.SerializeAsString()));
	// The result counts fields, not replaced strings: it is 1 here, yet both reasons are cleaned,
	// as the check of element 1 shows.
	EXPECT_EQ(clean_invalid_utf8(blocked).size(), 1u);
	EXPECT_TRUE(serialized_text_is_utf8(blocked.GetDescriptor(), blocked.SerializeAsString()));
	EXPECT_TRUE(find_invalid_utf8(blocked).empty());
	EXPECT_EQ(blocked.entries(0).reasons(1), "?");
}
