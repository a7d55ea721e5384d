#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "protos/shared/playback_origin.pb.h"
#include "tests/protos/hex.h"

#include <gtest/gtest.h>

using namespace qarn;

namespace {

struct origin_vector {
	const char *name;
	const char *hex;
	PlaybackOrigin::OriginCase member;
	const char *schedule_id;
	const char *playlist_id;
};

PlaybackOrigin make_origin(const origin_vector &v)
{
	PlaybackOrigin origin;
	switch (v.member) {
	case PlaybackOrigin::kManuallyQueued:
		origin.mutable_manually_queued();
		break;
	case PlaybackOrigin::kPlaylist:
		origin.mutable_playlist()->set_playlist_id(v.playlist_id);
		break;
	case PlaybackOrigin::kSchedule:
		origin.mutable_schedule()->set_schedule_id(v.schedule_id);
		origin.mutable_schedule()->set_playlist_id(v.playlist_id);
		break;
	case PlaybackOrigin::kSmartShuffle:
		origin.mutable_smart_shuffle();
		break;
	case PlaybackOrigin::ORIGIN_NOT_SET:
		break;
	}
	return origin;
}

} // namespace

TEST(WireVectors, PlaybackOriginMembers)
{
	const origin_vector vectors[] = {
		{"manually queued", "0a 00", PlaybackOrigin::kManuallyQueued, "", ""},
		{"smart shuffle", "22 00", PlaybackOrigin::kSmartShuffle, "", ""},
		{"schedule s1 p1", "1a 08 0a 02 73 31 12 02 70 31", PlaybackOrigin::kSchedule, "s1", "p1"},
		{"playlist without id", "12 00", PlaybackOrigin::kPlaylist, "", ""},
		{"no origin", "", PlaybackOrigin::ORIGIN_NOT_SET, "", ""},
	};
	for (const auto &v : vectors) {
		SCOPED_TRACE(v.name);
		EXPECT_EQ(to_hex(make_origin(v).SerializeAsString()), v.hex);

		PlaybackOrigin read;
		ASSERT_TRUE(read.ParseFromString(from_hex(v.hex)));
		EXPECT_EQ(read.origin_case(), v.member);
		if (v.member == PlaybackOrigin::kSchedule) {
			EXPECT_EQ(read.schedule().schedule_id(), v.schedule_id);
			EXPECT_EQ(read.schedule().playlist_id(), v.playlist_id);
		}
	}
}

TEST(WireVectors, LaterOriginMemberReplacesTheEarlierOne)
{
	PlaybackOrigin read;
	ASSERT_TRUE(read.ParseFromString(from_hex("12 04 0a 02 70 30  1a 08 0a 02 73 31 12 02 70 31")));
	EXPECT_EQ(read.origin_case(), PlaybackOrigin::kSchedule);
	EXPECT_EQ(read.schedule().schedule_id(), "s1");

	// The same member twice merges field by field.
	ASSERT_TRUE(read.ParseFromString(from_hex("1a 04 0a 02 73 31  1a 04 12 02 70 31")));
	EXPECT_EQ(read.schedule().schedule_id(), "s1");
	EXPECT_EQ(read.schedule().playlist_id(), "p1");
}

TEST(WireVectors, TimelineEntryOriginAndAlwaysWrittenTime)
{
	timeline_entry_data entry;
	entry.mutable_origin()->mutable_playlist();
	// Field 39, length 2, then the playlist member without an id.
	EXPECT_EQ(to_hex(entry.SerializeAsString()), "ba 02 02 12 00");

	timeline_entry_data read;
	ASSERT_TRUE(read.ParseFromString(from_hex("ba 02 02 12 00")));
	ASSERT_TRUE(read.has_origin());
	EXPECT_EQ(read.origin().origin_case(), PlaybackOrigin::kPlaylist);
	EXPECT_EQ(read.origin().playlist().playlist_id(), "");
	EXPECT_FALSE(read.has_gain());

	// A zero playback start is still written: field 11, empty.
	timeline_entry_data zero_start;
	to_timestamp(0, *zero_start.mutable_playback_start());
	EXPECT_EQ(to_hex(zero_start.SerializeAsString()), "5a 00");
}

TEST(WireVectors, ArtistHashesArePackedAndReadEitherWay)
{
	timeline_entry_data entry;
	entry.add_artist_hashes(1);
	entry.add_artist_hashes(300);
	EXPECT_EQ(to_hex(entry.SerializeAsString()), "3a 03 01 ac 02");

	timeline_entry_data read;
	ASSERT_TRUE(read.ParseFromString(from_hex("38 01 38 ac 02")));
	ASSERT_EQ(read.artist_hashes_size(), 2);
	EXPECT_EQ(read.artist_hashes(0), 1u);
	EXPECT_EQ(read.artist_hashes(1), 300u);
}

TEST(WireVectors, ZeroValuesAreNotWritten)
{
	collection_data shuffled;
	shuffled.set_id("c");
	shuffled.set_play_order(PLAY_ORDER_SHUFFLE);
	EXPECT_EQ(to_hex(shuffled.SerializeAsString()), "22 01 63");

	collection_data unknown = shuffled;
	unknown.set_play_order(PLAY_ORDER_UNKNOWN);
	EXPECT_EQ(to_hex(unknown.SerializeAsString()), "22 01 63 a0 01 02");

	// An event with id 0, status Pending and paused false: only its time
	// and position, which are always written.
	playback_event_data event;
	auto *pause = event.mutable_pause();
	pause->mutable_time();
	to_duration(0, *pause->mutable_position());
	EXPECT_EQ(to_hex(event.SerializeAsString()), "12 04 0a 00 1a 00");

	session_module_data session;
	session.set_playback_order(PLAYBACK_ORDER_AUTO);
	EXPECT_EQ(session.SerializeAsString(), "");
}

TEST(WireVectors, DurationOfNinetyAndAHalfSeconds)
{
	google::protobuf::Duration d;
	to_duration(90'500'000'000, d);
	EXPECT_EQ(d.seconds(), 90);
	EXPECT_EQ(d.nanos(), 500000000);
	EXPECT_EQ(to_hex(d.SerializeAsString()), "08 5a 10 80 ca b5 ee 01");
	EXPECT_EQ(from_duration(d), 90'500'000'000);
}

TEST(WireVectors, UndeclaredEnumerationNumbersAreKept)
{
	timeline_entry_data read;
	// bitrate (21) = 9, play_order (14) = 7
	ASSERT_TRUE(read.ParseFromString(from_hex("a8 01 09 70 07")));
	EXPECT_EQ(read.bitrate(), 9);
	EXPECT_FALSE(Bitrate_IsValid(read.bitrate()));
	EXPECT_EQ(read.play_order(), 7);
	EXPECT_EQ(to_hex(read.SerializeAsString()), "70 07 a8 01 09");
}

TEST(WireVectors, EventMemberReadLastWins)
{
	playback_event_data read;
	// start (4) with id 3, then stop (5) with id 4
	ASSERT_TRUE(read.ParseFromString(from_hex("22 02 20 03 2a 02 28 04")));
	EXPECT_EQ(read.event_case(), playback_event_data::kStop);
	EXPECT_EQ(read.stop().id(), 4);
}

TEST(WireVectors, InvalidUtf8MakesTheWholeRecordUnreadable)
{
	// Why the writers clean text: one bad byte in a string field and the
	// parser refuses everything around it.
	PlaybackOrigin read;
	EXPECT_FALSE(read.ParseFromString(from_hex("12 03 0a 01 ff")));
}
