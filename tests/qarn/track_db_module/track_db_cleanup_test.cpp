/*
 * Exercises the upkeep of the track index inside a running app: marking old tracks, dropping
 * deleted records, checking stored parts against files, and emptying everything for a rebuild. The
 * mark pass asks the collections of the known channels which tracks are still wanted and sets
 * flags, and garbage collection removes the records whose DEL flag is set. The inventory works in
 * slices and remembers its position between them, so a long index takes several runs. Tests either
 * call a step directly or move the test clock and execute its task.
 */
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "tests/qarn/track_db_module/track_db_module_fixture.h"

#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"

#include <fmt/format.h>

#include "util/nlohmann_json.h"

namespace qarn::test {
namespace {

// The three flags the mark pass decides on. Tests mask with them so that other flags on a record
// do not disturb the comparison.
constexpr uint64_t MARKS = track_flag::DANGLING | track_flag::OLD_CHANNEL | track_flag::DEL;

class track_db_cleanup_test : public track_db_module_fixture {
protected:
	qarn_module_table module_table() override
	{
		// The base fixture's table is extended, not replaced: the collection and rebuild tests
		// need the disk cache and the collection database beside the modules already in it.
		qarn_module_table table = track_db_module_fixture::module_table();
		qarn_register(table, diskcache_module_descriptor);
		qarn_register(table, collection_db_module_descriptor);
		return table;
	}

	// A fetched collection holding these tracks, in memory.
	std::shared_ptr<qarn_collection> collection(const std::string &id, const std::vector<std::string> &ids)
	{
		auto c = qarn_collection::create(collection_peers_of(app.get()), id, {});
		EXPECT_FALSE(c->load_json({{"id", id}, {"name", "Title " + id}, {"snapshot", "snap-1"}}));
		std::vector<fetched_track> list;
		for (const std::string &t : ids)
			list.push_back({{qarn_track_id(t), false}, 180 * NS_PER_SEC});
		EXPECT_FALSE(c->set_tracks(list, false, qarn_now()));
		return c;
	}
	void channels(std::vector<std::shared_ptr<qarn_collection_interface>> all, std::string current)
	{
		// Both functions capture by value, because the database keeps them and calls them after
		// this helper has returned. The last two neighbours stay empty.
		db->set_neighbours({[all](time_point_ns) { return all; },
				    [current](const std::string &id) { return id == current; }, {}, {}});
	}
	// One slice called directly, the task's own runs taken out of the way.
	ret_t run_inventory()
	{
		tm->unregister_task(qarn_track_db::INVENTORY_TASK);
		bool done = false;
		ret_t result;
		db->invent_inventory([&](ret_t r) {
			done = true;
			result = std::move(r);
		});
		// At most 2000 turns of a millisecond each, so a slice that never answers fails the test
		// instead of hanging it.
		for (int i = 0; i < 2000 && !done; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		EXPECT_TRUE(done);
		return result;
	}
};

TEST_F(track_db_cleanup_test, without_channels_everything_is_marked_and_offline_tracks_kept)
{
	add("t:plain");
	add("t:offline", track_flag::OFFLINE);
	add("t:playing");
	captured_log logs;
	// No neighbours are set, so no channel vouches for any track. The list passed in protects its
	// tracks from DEL alone: "t:playing" still gets the other two marks, just as the offline track
	// does.
	ASSERT_FALSE(db->mark_delete_tracks({qarn_track_id("t:playing")}));
	EXPECT_EQ(flags_of("t:plain") & MARKS, MARKS);
	EXPECT_EQ(flags_of("t:offline") & MARKS, track_flag::DANGLING | track_flag::OLD_CHANNEL);
	EXPECT_EQ(flags_of("t:playing") & MARKS, track_flag::DANGLING | track_flag::OLD_CHANNEL);
	// Both counts are three because they count marks, not deletions; only "t:plain" is due to be
	// deleted.
	EXPECT_EQ(count_containing(logs, "Mark old tracks done. num_tracks_dangling: 3 num_tracks_old_channel: 3"), 1u);
}

TEST_F(track_db_cleanup_test, collections_of_channels_clear_the_marks)
{
	for (const char *id : {"t:current", "t:other", "t:none", "t:both"})
		add(id);
	// Written back, so a DIRTY mark could only be the pass's.
	ASSERT_FALSE(db->writeback_index(nullptr));
	// "t:unknown" is in the collection but not in the index, and the pass has to get by without a
	// record for it.
	auto current = collection("c:current", {"t:current", "t:both", "t:unknown"});
	auto other = collection("c:other", {"t:other", "t:both"});
	ASSERT_FALSE(other->unload_data(QARN_FFL));
	channels({current, other}, "c:current");
	captured_log logs;
	ASSERT_FALSE(db->mark_delete_tracks({}));
	EXPECT_EQ(flags_of("t:current") & MARKS, 0u);
	EXPECT_EQ(flags_of("t:both") & MARKS, 0u);
	// Belonging to a channel that is not the current one clears DANGLING and DEL but leaves
	// OLD_CHANNEL. That gives one dangling track, "t:none", and two of an old channel, "t:none"
	// and "t:other".
	EXPECT_EQ(flags_of("t:other") & MARKS, track_flag::OLD_CHANNEL);
	EXPECT_EQ(flags_of("t:none") & MARKS, MARKS);
	EXPECT_EQ(count_containing(logs, "num_tracks_dangling: 1 num_tracks_old_channel: 2"), 1u);
	// Loaded for the pass only when it was not in memory before.
	EXPECT_TRUE(current->is_tracks_loaded());
	EXPECT_FALSE(other->is_tracks_loaded());
	// The marks are in memory only.
	EXPECT_EQ(flags_of("t:none") & track_flag::DIRTY, 0u);
}

TEST_F(track_db_cleanup_test, garbage_collection_drops_deleted_records_but_keeps_unstored_ones)
{
	add("t:keep");
	add("t:gone", track_flag::DEL);
	add_bare("t:fetching");
	db->sort_index();
	ASSERT_FALSE(db->garbage_collect());
	ASSERT_FALSE(db->writeback_index(nullptr));
	EXPECT_EQ(find("t:gone"), nullptr);
	ASSERT_NE(find("t:fetching"), nullptr);
	qarn_track_full full;
	// Loading the full record after "t:gone" was dropped shows that the index entry still leads to
	// its own data. The same is tried again after the restart.
	ASSERT_FALSE(db->load_track_full(find("t:keep"), full));
	EXPECT_STREQ(full.title, "title of t:keep");
	restart();
	// The two are "t:keep" and "t:fetching"; a record with nothing stored yet must not be taken
	// for a deleted one.
	EXPECT_EQ(db->get_track_count(), 2);
	ASSERT_FALSE(db->load_track_full(find("t:keep"), full));
}

TEST_F(track_db_cleanup_test, inventory_forgets_parts_whose_files_are_missing)
{
	const qarn_track_full_resource_key audio(resource_type::AUDIO_DATA, content_provider_id::VADURID,
						 bitrate_t::HIGH, "ck1");
	ASSERT_FALSE(db->update_offline_flags(audio, false));
	add("t:1");
	// Records part 0 of 1 with 5000 bytes in the index only. No file is written, which is the
	// mismatch the inventory has to find.
	ASSERT_FALSE(db->set_offline(qarn_track_id("t:1"), audio, 0, 1, 5000, content_type_t::OGG_VORBIS));
	ASSERT_NE(flags_of("t:1") & track_flag::OFFLINE, 0u);
	captured_log logs;
	ASSERT_FALSE(run_inventory());
	EXPECT_EQ(flags_of("t:1") & track_flag::OFFLINE, 0u);
	qarn_track_full full;
	ASSERT_FALSE(db->load_track_full(find("t:1"), full));
	// The resource stays listed with a size of zero: only the claim that its part is on disk is
	// withdrawn.
	EXPECT_EQ(full.resources.count(audio), 1u);
	EXPECT_EQ(full.resources.at(audio).total_size(), 0);
	EXPECT_EQ(count_containing(logs, "is claimed to be saved on disk, but file is missing."), 1u);
	EXPECT_EQ(db->get_inventory_position(), 0);
	// The correction makes the write-back task due within a millisecond, so the index on disk does
	// not go on claiming the part for long.
	EXPECT_LE(task(qarn_track_db::WRITEBACK_TASK)->next_run - clock.steady, NS_PER_MS);
}

TEST_F(track_db_cleanup_test, inventory_slices_stop_after_a_hundred_parts)
{
	const qarn_track_full_resource_key audio(resource_type::AUDIO_DATA, content_provider_id::VADURID,
						 bitrate_t::HIGH, "ck1");
	const qarn_track_full_resource_key other(resource_type::AUDIO_DATA, content_provider_id::VADURID,
						 bitrate_t::LOW, "ck1");
	ASSERT_FALSE(db->update_offline_flags(audio, false));
	for (int t = 0; t < 3; ++t) {
		const std::string id = fmt::format("t:{}", t);
		add(id);
		// Two resources of 30 parts make 60 parts a track. The limit of a hundred is passed within
		// the second track, which is still finished, so the slice ends after 120 parts at position
		// 2 of 3.
		for (const auto &key : {audio, other})
			for (int p = 0; p < 30; ++p)
				ASSERT_FALSE(db->set_offline(qarn_track_id(id), key, p, 30, 5000, content_type_t::OGG_VORBIS));
	}
	for (int t = 0; t < 3; ++t) {
		qarn_track_full full;
		ASSERT_FALSE(db->load_track_full(find(fmt::format("t:{}", t)), full));
		ASSERT_EQ(full.resources.size(), 2u) << t;
		for (const auto &[k, v] : full.resources)
			EXPECT_EQ(v.total_size(), 150000) << t;
	}
	captured_log logs;
	ASSERT_FALSE(run_inventory());
	EXPECT_EQ(db->get_inventory_position(), 2);
	EXPECT_EQ(count_containing(logs, "Invent inventory, examined: 120 position: 2/3"), 1u);
	// The second slice goes on from position 2, covers the last track and returns to 0, ready for
	// a new round.
	ASSERT_FALSE(run_inventory());
	EXPECT_EQ(db->get_inventory_position(), 0);
}

TEST_F(track_db_cleanup_test, inventory_task_asks_for_its_next_slice_soon)
{
	const qarn_track_full_resource_key audio(resource_type::AUDIO_DATA, content_provider_id::VADURID,
						 bitrate_t::HIGH, "ck1");
	ASSERT_FALSE(db->update_offline_flags(audio, false));
	for (int t = 0; t < 2; ++t) {
		const std::string id = fmt::format("t:{}", t);
		add(id);
		for (int p = 0; p < 32; ++p)
			ASSERT_FALSE(db->set_offline(qarn_track_id(id), audio, p, 32, 5000, content_type_t::OGG_VORBIS));
	}
	// Make the slice stop early: 4 entries of 32 parts need two slices.
	for (int t = 2; t < 5; ++t) {
		const std::string id = fmt::format("t:{}", t);
		add(id);
		for (int p = 0; p < 32; ++p)
			ASSERT_FALSE(db->set_offline(qarn_track_id(id), audio, p, 32, 5000, content_type_t::OGG_VORBIS));
	}
	auto t = task(qarn_track_db::INVENTORY_TASK);
	// The task may already be due, in which case the difference is negative; the clock must not be
	// moved backwards.
	clock.advance(std::max<duration_ns>(0, t->next_run - clock.steady));
	ASSERT_FALSE(tm->execute_task(*t, clock.wall));
	for (int i = 0; i < 2000 && t->is_running(); ++i)
		ASSERT_FALSE(app->get_loop().run_for(NS_PER_MS));
	ASSERT_FALSE(t->is_running());
	// Three tracks come to 96 parts, still below a hundred, and the fourth brings 128, so the
	// slice stops there with the fifth track left.
	EXPECT_EQ(db->get_inventory_position(), 4);
	// The position is not back at 0, so the task asks to run again after two seconds instead of
	// waiting for its usual turn.
	EXPECT_EQ(t->next_run - clock.steady, 2 * SEC);
}

TEST_F(track_db_cleanup_test, a_rebuild_empties_the_collection_and_channel_stores)
{
	auto *collections = app->find<qarn_collection_db>();
	ASSERT_NE(collections, nullptr);
	ASSERT_FALSE(collections->add_collection(collection("c:1", {"t:1"})));
	int channel_clears = 0;
	// Only the function that clears the channels is given, and it counts its calls: the rebuild
	// must use it exactly once.
	db->set_neighbours({{}, {}, [&] { ++channel_clears; }, {}});
	add("t:1");
	// The setting is changed first and the event is then handed to the database directly, so the
	// handler finds the new value when it reads the configuration.
	app->get_config().set_bool(config_level::ARGUMENT, false, "diskcache", "enabled", nullptr);
	ASSERT_FALSE(db->qarn_event_handler(app.get(), {CONFIG_CHANGED, qarn_now(), QARN_FFL,
							qarn_event_config_key{"diskcache.enabled"}}));
	EXPECT_EQ(collections->get_num_collections(), 0);
	EXPECT_EQ(channel_clears, 1);
	EXPECT_EQ(db->get_track_count(), 0);
	// The rebuild ends with an empty database that is open again, not with a closed one.
	EXPECT_TRUE(db->is_open());
}

TEST_F(track_db_cleanup_test, mark_delete_task_marks_the_index)
{
	add("t:1");
	auto mark = task(qarn_track_db::MARK_DELETE_TASK);
	// Moves the clock exactly to the task's due time. No neighbours are set, so the run must give
	// "t:1" all three marks.
	clock.advance(mark->next_run - clock.steady);
	ASSERT_FALSE(tm->execute_task(*mark, clock.wall));
	EXPECT_FALSE(mark->get_last_result());
	EXPECT_EQ(flags_of("t:1") & MARKS, MARKS);
}

} // namespace
} // namespace qarn::test
