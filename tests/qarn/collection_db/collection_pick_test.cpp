// A catalogue collection whose track list went through its track file on
// disk, played and prefetched through the picks every source shares.

#include "qarn/collection_db/collection.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track_db/prefetch_entry.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "tests/qarn/collection_db/queue_fixture.h"
#include "tests/qarn/timeline/inert_source.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qarn::test {
namespace {

// A fixed instant handed to the picks, so their results do not depend on the clock.
constexpr time_point_ns PLAYED_AT = 1'790'000'000 * NS_PER_SEC;

class CollectionPick : public queue_fixture {
protected:
	// A collection fetched complete, written to its file and unloaded, then
	// read back from the file.
	std::shared_ptr<qarn_collection> from_file(const std::string &id, int n)
	{
		auto c = qarn_collection::create(collection_peers_of(app.get()), id, {});
		EXPECT_FALSE(c->load_json({{"id", id}, {"name", "Title " + id}, {"snapshot", "snap-1"}}));
		std::vector<fetched_track> list;
		for (int i = 0; i < n; ++i) {
			// The name ends in the track's index, so a pick's result shows its place in the list.
			const std::string t = id + "-t" + std::to_string(i);
			// The database has to know the track before the file is read back, because loading
			// drops unknown ones.
			track_db->add(t);
			list.push_back({{qarn_track_id(t), false}, 180 * NS_PER_SEC});
		}
		EXPECT_FALSE(c->set_tracks(list, false, clock.wall));
		EXPECT_TRUE(std::filesystem::exists(c->get_data_file_path()));
		// Without the unload, load_data would find the list in memory and leave the file unread.
		EXPECT_FALSE(c->unload_data(QARN_FFL));
		EXPECT_FALSE(c->is_ready());
		EXPECT_FALSE(c->load_data(false, QARN_FFL));
		EXPECT_TRUE(c->is_ready());
		return c;
	}

	// A collection channel in miniature.
	inert_source channel() { return {app.get(), qarn_source_type::collection, "channel-1", "Lobby"}; }
};

TEST_F(CollectionPick, ACollectionReadFromItsFilePlaysInListOrder)
{
	auto collection = from_file("pl-linear", 5);
	const inert_source source = channel();
	qarn_scheduling_session session;
	// Session and context live outside the loop because the place in the list carries over from
	// one pick to the next.
	session.linear = {app.get(), track_db, scheduler};
	qarn_play_context context;
	// Index 3 of 5 plays first, and the end wraps to the start: the four picks take 3, 4, 0 and 1.
	context.position = 3;
	std::vector<std::string> played;
	for (int i = 0; i < 4; ++i) {
		// A new entry for each pick, so no track id or origin is left over from the one before.
		qarn_timeline_entry entry(radio_entry);
		const qarn_collection_pick_context pick{collection, &context, collection->get_id_hash(), 0,
							context.change_id, 0};
		const qarn_track_choice choice = calculate_track_to_play_from_collection_at(
			source, pick, session, PLAYED_AT, 100 + i, PLAY_MODE_LINEAR, entry);
		ASSERT_EQ(choice.result, nullptr) << ret_to_string(choice.result);
		played.emplace_back(entry.track_id.view());
		EXPECT_STREQ(entry.collection_id, "pl-linear");
		ASSERT_TRUE(entry.origin.has_value());
		// The origin names the channel that plays, while collection_id names the list the track
		// came from.
		EXPECT_EQ(*entry.origin, playback_item_origin(origin_playlist{"channel-1"}));
	}
	EXPECT_EQ(played, (std::vector<std::string>{"pl-linear-t3", "pl-linear-t4", "pl-linear-t0", "pl-linear-t1"}));
}

TEST_F(CollectionPick, ACollectionReadFromItsFileIsPrefetchedInItsSeededOrder)
{
	auto collection = from_file("pl-shuffled", 300);
	const inert_source source = channel();
	qarn_play_context context;
	context.rand_seed = 4242;
	// The same size and seed give the same permutation, so its first five indexes tell which
	// tracks the walk has to offer.
	const std::vector<int32_t> order = seeded_permutation(300, 4242);
	std::vector<std::string> expected, chosen;
	for (int i = 0; i < 5; ++i) {
		expected.push_back("pl-shuffled-t" + std::to_string(order[static_cast<size_t>(i)]));
		qarn_prefetch_entry entry;
		int32_t status = 0;
		// Nothing here moves the context on. Progress comes from the OFFLINE flag set after each
		// pick; without it the walk would offer the same track again.
		ASSERT_EQ(get_track_to_prefetch_from_collection(source, "", *collection, context, &entry, &status,
								PLAY_MODE_SHUFFLE, PLAYED_AT),
			  nullptr);
		chosen.emplace_back(entry.track_id.view());
		// Downloaded: the next walk passes over it.
		track_db->tracks[chosen.back()].flags |= track_flag::OFFLINE;
	}
	EXPECT_EQ(chosen, expected);
}

} // namespace
} // namespace qarn::test
