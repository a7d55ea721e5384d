/*
 * Tests of the track records as objects in memory, without a database file. The index record is
 * checked for its time windows and its flag views; the full record for the parts of its resources,
 * their validity and its equality. The part functions change a resource value in place and report
 * the change in bytes, so a caller can keep a running total. Many refusals and corrections show
 * only in the log, which is why several tests capture it.
 */
#include "qarn/track/resource_parts.h"
#include "qarn/track/track.h"
#include "qarn/track/track_full.h"

#include "tests/support/log_search.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>

using namespace qarn;
using qarn::test::captured_log;
using qarn::test::count_containing;

namespace {

constexpr int64_t MINUTE = 60 * NS_PER_SEC;

// Bitrate and last field are fixed, so two calls with the same provider give equal keys and reach
// the same entry of a resources map.
qarn_track_full_resource_key audio_key(content_provider_id eid)
{
	return {resource_type::AUDIO_DATA, eid, bitrate_t::HIGH, "ck"};
}

} // namespace

TEST(TrackRecord, RecentlyPrefetchedWindowWhateverIsDrawn)
{
	// About 1.7e18 nanoseconds, which still fits a signed 64-bit integer, whose limit is near
	// 9.2e18.
	const time_point_ns t = 1'700'000'000 * NS_PER_SEC;
	qarn_track track;
	track.time_prefetched = t;
	// Enough draws to meet every k of 0..5 many times.
	for (int i = 0; i < 200; ++i) {
		// The window's length varies with the draw, so the test asks at 4 and 11 minutes, where
		// the answer must be the same for each k, and leaves the range between them open.
		EXPECT_TRUE(track.was_prefetched_recently(t + 4 * MINUTE));
		EXPECT_FALSE(track.was_prefetched_recently(t + 11 * MINUTE));
	}
	// PERMA_FAIL stretches the window: 99 minutes is still recent, where an unflagged track has
	// already left the window at 11.
	track.flags = track_flag::PERMA_FAIL;
	for (int i = 0; i < 200; ++i) {
		EXPECT_TRUE(track.was_prefetched_recently(t + 99 * MINUTE));
		EXPECT_FALSE(track.was_prefetched_recently(t + 201 * MINUTE));
	}
	qarn_track never;
	EXPECT_FALSE(never.was_prefetched_recently(t));
}

TEST(TrackRecord, MarkSyncedAndFlagViews)
{
	qarn_track track;
	track.flags = track_flag::SYNC_DIRTY | track_flag::OFFLINE | track_flag::OUTDATED;
	EXPECT_TRUE(track.is_sync_dirty());
	track.mark_synced(42);
	EXPECT_EQ(track.time_synced, 42);
	EXPECT_FALSE(track.is_sync_dirty());
	// mark_synced clears SYNC_DIRTY and stores the time but does not set DIRTY. Code that wants
	// the entry written back has to set DIRTY itself.
	EXPECT_EQ(track.flags & track_flag::DIRTY, 0u);
	EXPECT_TRUE(track.is_cached() && track.is_outdated() && !track.is_unavailable());

	// Text, JSON and HTML use the same words in the same order, and OFFLINE appears in all three
	// as "Cached".
	EXPECT_EQ(track.flags_to_string(), "Cached Outdated");
	EXPECT_STREQ(json_object_to_json_string_ext(track.flags_json().get(), JSON_C_TO_STRING_PLAIN),
		     R"(["Cached","Outdated"])");
	EXPECT_EQ(track.flags_html(), "<span class='label'>Cached</span><span class='label'>Outdated</span>");
}

TEST(TrackRecord, SetAndClearParts)
{
	captured_log logs;
	qarn_track_full_resource_value value;
	// The result is the new size minus the old one: 1000 for a fresh part, 0 when the same values
	// are set again, -100 when 1000 becomes 900.
	EXPECT_EQ(set_part(value, 0, 3, 1000, content_type_t::OGG_VORBIS), 1000);
	const uint32_t hash = value.get_hash();
	EXPECT_EQ(set_part(value, 0, 3, 1000, content_type_t::OGG_VORBIS), 0);
	EXPECT_EQ(count_containing(logs, "was set again"), 0u);
	EXPECT_EQ(value.get_hash(), hash);
	EXPECT_EQ(set_part(value, 0, 3, 900, content_type_t::OGG_VORBIS), -100);
	EXPECT_EQ(count_containing(logs, "Part 0 was set again, and changed from resource_size 1000 to 900, "
					 "total_parts 3 to 3"),
		  1u);
	// The hash follows the part sizes; setting identical values above left it as it was.
	EXPECT_NE(value.get_hash(), hash);
	EXPECT_TRUE(has_part(value, 0));

	// Clearing gives back the size as a negative difference, here -900, and resets the type. A
	// second clear returns 0, so a running total is not reduced twice.
	EXPECT_EQ(clear_part(value, 0), -900);
	EXPECT_EQ(value.part_content_type[0], content_type_t::UNKNOWN);
	EXPECT_FALSE(has_part(value, 0));
	EXPECT_EQ(clear_part(value, 0), 0);
	EXPECT_EQ(count_containing(logs, "Part 0 was double cleared"), 1u);
	EXPECT_EQ(value.total_parts, 3);

	// Out of range neither touches memory beyond the arrays nor stops.
	for (int32_t part : {-1, 32, 1000}) {
		// Valid part indexes are 0 to 31. Others are ignored with a difference of 0, so a caller's
		// total stays right.
		EXPECT_EQ(set_part(value, part, 3, 10, content_type_t::MP3), 0);
		EXPECT_FALSE(has_part(value, part));
		EXPECT_EQ(clear_part(value, part), 0);
	}
	// The part index 1 is valid here, but a total of 33 is more than the 32 slots. The call is
	// refused whole and total_parts keeps its 3.
	EXPECT_EQ(set_part(value, 1, 33, 10, content_type_t::MP3), 0);
	EXPECT_EQ(value.total_parts, 3);
}

TEST(TrackRecord, UpdatePartContentType)
{
	captured_log logs;
	qarn_track_full_resource_value value;
	// Starts as true to prove that the refused call writes false as well, so the caller may read
	// it after a failure.
	bool changed = true;
	EXPECT_EQ(ret_code(update_part_content_type(value, 32, content_type_t::MP3, changed)), FAIL_BAD_INDEX);
	EXPECT_FALSE(changed);
	ASSERT_FALSE(update_part_content_type(value, 2, content_type_t::MP3, changed));
	EXPECT_TRUE(changed);
	// UNKNOWN carries no information and does not replace a known type: part 2 stays MP3 and
	// changed is false.
	ASSERT_FALSE(update_part_content_type(value, 2, content_type_t::UNKNOWN, changed));
	EXPECT_FALSE(changed);
	EXPECT_EQ(value.part_content_type[2], content_type_t::MP3);
	ASSERT_FALSE(update_part_content_type(value, 2, content_type_t::MP3, changed));
	EXPECT_FALSE(changed);
	ASSERT_FALSE(update_part_content_type(value, 2, content_type_t::OGG_VORBIS, changed));
	EXPECT_TRUE(changed);
	EXPECT_EQ(count_containing(logs, "Part 2 content_type change from mp3 to ogg_vorbis"), 1u);
}

TEST(TrackRecord, ResourceValidity)
{
	qarn_track_full_resource_value one;
	set_part(one, 0, 1, 100, content_type_t::UNKNOWN);
	// A part of unknown type is refused for audio of ZIDU_ZODADODI but accepted for VADURID audio
	// and for an album image. A value with no parts passes.
	const struct {
		const char *name;
		qarn_track_full_resource_value value;
		qarn_track_full_resource_key key;
		const char *failure; // null: valid
	} cases[] = {
		{"unknown type, provider 1", one, audio_key(content_provider_id::ZIDU_ZODADODI),
		 "Unknown part 0 content type"},
		{"unknown type, vadurid", one, audio_key(content_provider_id::VADURID), nullptr},
		{"unknown type, image", one, qarn_track_full_resource_key::album_image(content_provider_id::ZIDU_ZODADODI),
		 nullptr},
		{"no parts", {}, audio_key(content_provider_id::ZIDU_ZODADODI), nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// An empty ret_t means success, so a failure tests true and carries the message to
		// compare.
		const ret_t ret = is_all_resources_valid(c.value, c.key);
		if (c.failure == nullptr) {
			EXPECT_FALSE(ret) << ret_to_string(ret);
		} else {
			ASSERT_TRUE(ret);
			EXPECT_EQ(ret->get_message(), c.failure);
		}
	}
	qarn_track_full_resource_value aac;
	set_part(aac, 0, 2, 100, content_type_t::OGG_VORBIS);
	set_part(aac, 1, 2, 100, content_type_t::AAC);
	ASSERT_TRUE(is_all_resources_valid(aac, audio_key(content_provider_id::VADURID)));
	EXPECT_EQ(is_all_resources_valid(aac, audio_key(content_provider_id::VADURID))->get_message(),
		  "Invalid part 1 content type");
	// Two parts are announced but just part 1 is set, so the check stops at part 0, which has no
	// size.
	qarn_track_full_resource_value gap;
	set_part(gap, 1, 2, 100, content_type_t::OGG_VORBIS);
	EXPECT_EQ(is_all_resources_valid(gap, audio_key(content_provider_id::VADURID))->get_message(),
		  "Invalid part 0 size");
}

TEST(TrackRecord, FullRecordEqualityAndViews)
{
	captured_log logs;
	qarn_track_full a;
	a.id = qarn_track_id("t1");
	std::strcpy(a.images[1].url, "http://img/2");
	// images[0] is empty, so the address comes from the next slot; with no address at all the
	// result has no value.
	EXPECT_EQ(a.get_image_url(), "http://img/2");
	EXPECT_FALSE(qarn_track_full().get_image_url().has_value());

	qarn_track_full b = a;
	EXPECT_TRUE(a == b);
	// Every artist slot counts, whatever num_artists of the index says.
	std::strcpy(b.artist_ids[4], "x");
	EXPECT_FALSE(a == b);

	qarn_track_full c = a;
	c.id = qarn_track_id("t2");
	// Comparing records of two different tracks is unequal and also logged, since callers are
	// expected to compare two states of one track.
	EXPECT_FALSE(a == c);
	EXPECT_EQ(count_containing(logs, "DB corrupt? track_id mismatch ('t1' vs 't2')"), 1u);

	qarn_track_full d = a;
	set_part(d.resources[audio_key(content_provider_id::VADURID)], 0, 2, 100, content_type_t::OGG_VORBIS);
	set_part(d.resources[audio_key(content_provider_id::VADURID)], 1, 2, 50, content_type_t::OGG_VORBIS);
	set_part(d.resources[qarn_track_full_resource_key::album_image(content_provider_id::VADURID)], 0, 1, 7,
		 content_type_t::IMAGE_JPEG);
	EXPECT_FALSE(a == d);
	// The sum runs over the parts of both resources: 100 + 50 for the audio and 7 for the image
	// make 157.
	EXPECT_EQ(d.total_resource_bytes(), 157u);
	qarn_track_full e = d;
	// One byte more in a single part, 51 instead of 50, is enough to make two records unequal.
	set_part(e.resources[audio_key(content_provider_id::VADURID)], 1, 2, 51, content_type_t::OGG_VORBIS);
	EXPECT_FALSE(d == e);
	d.wipe_resources();
	EXPECT_TRUE(d.resources.empty());
	EXPECT_EQ(count_containing(logs, "track 't1' wipe resources!"), 1u);
}
