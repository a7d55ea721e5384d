/*
 * Tests the counts, durations and fractions that a collection derives from its track list and the
 * track database's records. The tests change those records directly and then read a getter, which
 * recomputes when that is due, or call recompute_playability themselves. The list supplies the ids
 * and a duration for each track, while the records supply flags, cached size and the last prefetch
 * attempt.
 */
#include "tests/qarn/collection_db/collection_fixture.h"
#include "util/json.h"

namespace qarn::test {
namespace {

class CollectionStatistics : public collection_fixture {};

TEST_F(CollectionStatistics, CountsCachedAndPlayableTracks)
{
	// With this filter on, explicit tracks are not playable, which leaves two of the three.
	app->get_config().set_bool(config_level::RUNTIME, true, "filter_explicit", nullptr);
	auto c = fetched("s1", {"cached", "plain", "explicit"});
	track_db->tracks["cached"].flags |= track_flag::OFFLINE;
	track_db->tracks["cached"].duration_ms = 1000;
	track_db->tracks["explicit"].flags |= track_flag::EXPLICIT;
	EXPECT_EQ(c->get_num_tracks_playable(), 2);
	EXPECT_EQ(c->num_offline(), 1);
	EXPECT_EQ(c->num_offline_playable(), 1);
	EXPECT_EQ(c->duration_offline(), NS_PER_SEC);
	// 1 second from the cached track's record plus 180 from the list's entry for "plain"; the
	// explicit track adds nothing.
	EXPECT_EQ(c->get_total_duration_playable(), 181 * NS_PER_SEC);
	// A track that is already cached counts as available too.
	EXPECT_EQ(c->get_num_available_for_prefetch(clock.wall), 2);
	EXPECT_DOUBLE_EQ(c->fraction_tracks_offline(), 1.0 / 3);
	EXPECT_DOUBLE_EQ(c->fraction_tracks_offline_playable(), 0.5);

	// Assigning the flags also clears OFFLINE. With no playable track the fraction has to be 0 and
	// not a division by zero.
	for (auto &[id, track] : track_db->tracks)
		track.flags = track_flag::EXPLICIT;
	ASSERT_FALSE(c->recompute_playability(clock.wall));
	EXPECT_EQ(c->fraction_tracks_offline_playable(), 0.0);
}

TEST_F(CollectionStatistics, UnloadedCollectionKeepsItsValues)
{
	auto c = fetched("s2", {"a", "b"});
	EXPECT_EQ(c->get_num_tracks_playable(), 2);
	ASSERT_FALSE(c->unload_data(QARN_FFL));
	// With the list unloaded there is nothing to look up, so the empty database causes no error
	// and the old count of 2 stands.
	track_db->tracks.clear();
	ASSERT_FALSE(c->recompute_playability(clock.wall));
	EXPECT_EQ(c->get_num_tracks_playable(), 2);
}

TEST_F(CollectionStatistics, UnknownTracksMakeOneCombinedError)
{
	auto c = fetched("s3", {"a", "b", "c", "d"});
	track_db->tracks.clear();
	const ret_t ret = c->recompute_playability(clock.wall);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_message(), "4 errors (collection: 'Title s3')");
	EXPECT_EQ(ret_chain_length(ret), 4u);
	EXPECT_EQ(c->get_num_tracks_playable(), 0);
	// A failed recompute still counts as done; otherwise each read would repeat it.
	EXPECT_FALSE(c->is_recompute_due(clock.wall));
}

TEST_F(CollectionStatistics, StatusJson)
{
	auto c = make("s4");
	json_ptr fresh = c->get_json(false);
	EXPECT_EQ(json_get_string(fresh.get(), "next_prefetch_update_time"), "unknown");
	EXPECT_EQ(json_get_object(fresh.get(), "image_uri"), nullptr);
	EXPECT_EQ(json_get_string(fresh.get(), "update_policy"), "disallowed");
	EXPECT_EQ(json_get_string(fresh.get(), "play_order"), "shuffled");

	c = fetched("s4", {"a", "b"});
	// The total stays at 2, but the array below holds only the track whose record can be found.
	track_db->tracks.erase("b");
	// The policy reads "allowed" only while a token is held, so the token has to outlive the
	// get_json call.
	auto token = c->acquire_update_token();
	json_ptr full = c->get_json(true);
	EXPECT_EQ(json_get_string(full.get(), "update_policy"), "allowed");
	EXPECT_TRUE(json_get_bool(full.get(), "valid", false));
	EXPECT_EQ(json_get_int(full.get(), "num_tracks", -1), 2);
	json_object *tracks = json_get_object(full.get(), "tracks");
	ASSERT_NE(tracks, nullptr);
	ASSERT_EQ(json_object_array_length(tracks), 1u);
	EXPECT_EQ(json_get_string(json_object_array_get_idx(tracks, 0), "id"), "a");
	EXPECT_EQ(json_get_string(full.get(), "licensed_duration"), "PT0S");
}

TEST_F(CollectionStatistics, TracksTriedLatelyAreHeldBackUntilTheirRetry)
{
	// The getters recompute at the real time.
	const time_point_ns now = qarn_now();
	app->get_config().set_bool(config_level::RUNTIME, true, "filter_explicit", nullptr);
	auto c = fetched("s5", {"cached", "tried", "explicit"});
	qarn_track &cached = track_db->tracks["cached"];
	cached.flags |= track_flag::OFFLINE;
	cached.offline_size_kib = 2048;
	track_db->tracks["tried"].time_prefetched = now - 120 * SEC;
	track_db->tracks["explicit"].flags |= track_flag::EXPLICIT;

	ASSERT_FALSE(c->recompute_playability(now));
	EXPECT_EQ(c->get_num_tracks_playable(), 2);
	EXPECT_EQ(c->num_offline(), 1);
	EXPECT_EQ(c->num_offline_playable(), 1);
	EXPECT_EQ(c->get_offline_tracks_kibibytes(), 2048u);
	EXPECT_TRUE(c->has_prefetch_failures());
	// Two tracks are playable, but the one tried 120 seconds ago is held back.
	EXPECT_EQ(c->get_num_available_for_prefetch(now), 1);
	// The retry lies 5 to 10 minutes after the attempt.
	EXPECT_FALSE(c->is_recompute_due(now + 179 * SEC));
	// The attempt was 120 seconds ago, so the retry falls 180 to 480 seconds from now: not due at
	// 179, certainly due at 480.
	EXPECT_TRUE(c->is_recompute_due(now + 480 * SEC));

	// Past the retry, a read recomputes unasked and lets the track go.
	EXPECT_EQ(c->get_num_available_for_prefetch(now + 480 * SEC), 2);
	EXPECT_FALSE(c->has_prefetch_failures());
}

} // namespace
} // namespace qarn::test
