/*
 * Tests the registry that holds collections by id: adding and looking up, persistence, commands,
 * unloading of idle lists, purging and the removal of stray files. Collections enter through
 * get_or_create or add_collection, and their tasks live in the task manager under names made from
 * the id, so the tests look there to see whether a removal was thorough. Ages are simulated by
 * passing a time to unload_unused and purge_unused instead of waiting. A second fixture replaces
 * the track database and adds a cleaner, both counting requests, to check what a purge asks of
 * other modules.
 */
#include "qarn/collection_db/collection_db.h"

#include "proto-util/pack.h"
#include "qarn/cmd.h"
#include "qarn/interfaces/clean_interface.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "tests/qarn/collection_db/collection_db_fixture.h"
#include "tests/support/log_search.h"

#include <filesystem>
#include <fstream>

namespace qarn::test {
namespace {

constexpr duration_ns DAY = 86400 * NS_PER_SEC;

class CollectionDb : public collection_db_fixture {
protected:
	// A registered collection last loaded at the given time.
	std::shared_ptr<qarn_collection> restored(const std::string &id, time_point_ns loaded_at)
	{
		// The load time goes in through packed data, so a test can place it days in the past
		// without moving the clock.
		collection_data data;
		data.set_id(id);
		data.set_valid_header(true);
		to_timestamp(loaded_at, *data.mutable_time_last_loaded());
		auto c = make(id);
		EXPECT_FALSE(c->unpack_data(data));
		EXPECT_FALSE(db->add_collection(c));
		return c;
	}
	// The order is the registry's own, by hash and not by time of adding, so tests compare the
	// size or an empty list.
	std::vector<std::string> ids() const
	{
		std::vector<std::string> out;
		for (const auto &c : db->get_collections())
			out.push_back(c->get_id());
		return out;
	}

	// Runs a registered command to its answer.
	ret_t command(const char *name, qarn_cmd_args args)
	{
		qarn_cmd_def def;
		if (ret_t r = app->find<qarn_cmd_interface>()->get_def(name, def))
			return r;
		// The handler is called directly on the test's thread, which suits only commands meant for
		// the application thread.
		EXPECT_EQ(def.flags, CMD_ON_APP_THREAD);
		// Starts as a failure, so a handler that never answers is not taken for a success. The
		// answer has to come before the handler returns, because the callback writes to this local
		// by reference.
		ret_t result = QARN_RET(FAIL, "no answer");
		def.handler(std::move(args), [&result](const ret_t &r) { result = r; });
		return result;
	}
};

TEST_F(CollectionDb, RegistersEachIdOnceInHashOrder)
{
	// An empty id gives null and registers nothing, which is why the count below is 3.
	EXPECT_EQ(db->get_or_create(""), nullptr);
	auto a = db->get_or_create("alpha");
	auto b = db->get_or_create("beta");
	auto c = db->get_or_create("gamma");
	EXPECT_EQ(db->get_or_create("beta"), b);
	EXPECT_EQ(db->get_num_collections(), 3);
	{
		// The inner scope releases the list before the use_count check at the end; a shared_ptr
		// still held in it would raise the count above 1.
		const auto list = db->get_collections();
		for (size_t i = 1; i < list.size(); ++i)
			EXPECT_GE(list[i - 1]->get_id_hash(), list[i]->get_id_hash());
	}
	EXPECT_TRUE(tm->get_task("collection::fetch::alpha"));

	// Adding an id that is already registered fails, yet it still lifts the delete mark: the
	// attempt shows that the collection is wanted.
	db->mark_delete("beta");
	const ret_t dup = db->add_collection(make("beta"));
	ASSERT_TRUE(dup);
	EXPECT_EQ(dup->get_code(), FAIL_ALREADY_EXISTS);
	EXPECT_EQ(dup->get_message(), "Collection beta already in database");
	EXPECT_FALSE(db->is_marked_delete("beta"));

	// Clearing has to unregister the tasks as well, since a task holding its collection would keep
	// it alive after the registry let go. Only the local pointer is left then.
	db->clear();
	EXPECT_EQ(db->get_num_collections(), 0);
	EXPECT_FALSE(tm->get_task("collection::fetch::alpha"));
	EXPECT_EQ(a.use_count(), 1) << "no task holds a cleared collection";
}

TEST_F(CollectionDb, PersistsItsCollections)
{
	// Both calls save to the same file because they share an id; only the second collection is
	// registered.
	fetched("x", {"a"});
	ASSERT_FALSE(db->add_collection(fetched("x", {"a"})));
	// This one has no header, so it counts among the collections but not among the valid ones: 2
	// and 1 below.
	db->get_or_create("y");
	google::protobuf::Any any;
	ASSERT_FALSE(db->pack_data(&any));

	// Unpacking into a registry that still holds x and y replaces them; the count stays 2 and no
	// duplicate is reported.
	ASSERT_FALSE(db->unpack_data(any));
	EXPECT_EQ(db->get_num_collections(), 2);
	EXPECT_EQ(db->get_num_valid_collections(), 1);
	auto x = db->get_collection("x");
	ASSERT_TRUE(x);
	// The count comes from the packed data, before the list itself is read from its file.
	EXPECT_EQ(x->get_num_tracks(), 1);
	ASSERT_FALSE(x->load_data(false, QARN_FFL));
	EXPECT_TRUE(x->has_current_snapshot());

	google::protobuf::Any foreign;
	// A message of another type is refused before anything is dropped, so the two collections
	// remain.
	ASSERT_FALSE(qarn_pack_from(foreign, collection_data()));
	EXPECT_EQ(db->unpack_data(foreign)->get_message(), "failed to unpack data");
	EXPECT_EQ(db->get_num_collections(), 2);
}

// Through the session file: the collections come back registered with their
// tasks, announced by their header events, and read their lists on demand.
TEST_F(CollectionDb, ARestartRestoresTheCollectionsAndTheirTasks)
{
	ASSERT_FALSE(db->add_collection(fetched("kept", {"a", "b"})));
	db->get_or_create("headerless");
	quit_and_shut_down(*app);
	// From here until prepare runs again, db, track_db and soundzone point to modules that no
	// longer exist.
	app.reset();

	app = make_app(module_table());
	prepare(*app);
	ASSERT_FALSE(app->start());
	drain();
	EXPECT_EQ(ids().size(), 2u);
	EXPECT_TRUE(tm->get_task("collection::fetch::kept"));
	EXPECT_TRUE(tm->get_task("collection::check_validity::headerless"));
	auto kept = db->get_collection("kept");
	ASSERT_TRUE(kept);
	EXPECT_FALSE(kept->is_tracks_loaded());
	// The track database here keeps no file: its records are made again.
	track_db->add("a");
	track_db->add("b");
	// The records have to be back first: a load with true drops tracks the database does not know
	// and marks the snapshot bad.
	ASSERT_FALSE(kept->load_data(true, QARN_FFL));
	EXPECT_TRUE(kept->is_ready());
	EXPECT_TRUE(kept->has_current_snapshot());
}

TEST_F(CollectionDb, Commands)
{
	auto c = fetched("cmd", {"a"});
	ASSERT_FALSE(db->add_collection(c));
	EXPECT_EQ(ret_code(command("collection_db::mark_bad", {std::string("nope")})), FAIL_NOT_FOUND);
	EXPECT_FALSE(command("collection_db::mark_bad", {std::string("cmd")}));
	EXPECT_FALSE(c->has_current_snapshot());
	// Unloading frees the list in memory and leaves the file, from which the preload below reads
	// it again.
	EXPECT_FALSE(command("collection_db::unload", {std::string("cmd")}));
	EXPECT_FALSE(c->is_tracks_loaded());
	EXPECT_FALSE(command("preload_collection", {std::string("cmd")}));
	EXPECT_TRUE(c->is_tracks_loaded());
	// A collection it has never seen is created and starts from nothing.
	EXPECT_FALSE(command("preload_collection", {std::string("fresh")}));
	EXPECT_TRUE(db->has_collection("fresh"));
	EXPECT_FALSE(command("collection_db::mark_delete", {std::string("fresh")}));
	EXPECT_TRUE(db->is_marked_delete("fresh"));
	EXPECT_FALSE(command("collection_db::clear", {}));
	EXPECT_EQ(db->get_num_collections(), 0);
}

TEST_F(CollectionDb, ResetUnregistersTheCollectionsTasks)
{
	// Registering also creates tasks in the task manager, outside the registry, so a reset that
	// only emptied the registry would leave them running.
	db->get_or_create("r");
	ASSERT_TRUE(tm->get_task("collection::check_validity::r"));
	ASSERT_FALSE(db->qarn_reset(app.get()));
	EXPECT_EQ(db->get_num_collections(), 0);
	EXPECT_FALSE(tm->get_task("collection::check_validity::r"));
}

TEST_F(CollectionDb, UnloadsIdleTrackLists)
{
	// With a timeout of 0 a loaded list is idle at once, so no time has to pass.
	app->get_config().set_int(config_level::RUNTIME, 0, "collection_unload_timeout_secs", nullptr);
	auto loaded = fetched("l", {"a"});
	ASSERT_FALSE(db->add_collection(loaded));
	// Never loaded, so the pass also meets a collection that has nothing to unload.
	auto idle = db->get_or_create("i");
	ASSERT_FALSE(db->unload_unused(clock.wall));
	EXPECT_FALSE(loaded->is_tracks_loaded());
	EXPECT_EQ(loaded->get_num_tracks(), 1);
	EXPECT_TRUE(db->has_collection("l"));

	app->get_config().set_int(config_level::RUNTIME, 120, "collection_unload_timeout_secs", nullptr);
	// Loading counts as use and is stamped with the real time, hence qarn_now() and not the
	// fixture's clock in the next calls. With a limit of 120 seconds, 60 keeps the list and 121
	// releases it.
	ASSERT_FALSE(loaded->load_data(false, QARN_FFL));
	ASSERT_FALSE(db->unload_unused(qarn_now() + 60 * NS_PER_SEC));
	EXPECT_TRUE(loaded->is_tracks_loaded());
	ASSERT_FALSE(db->unload_unused(qarn_now() + 121 * NS_PER_SEC));
	EXPECT_FALSE(loaded->is_tracks_loaded());
}

TEST_F(CollectionDb, PurgesWhatNoChannelUses)
{
	captured_log logs;
	const time_point_ns now = clock.wall;
	// The age limit is 40 days: 39 days stays, 40 days and one second goes.
	restored("recent", now - 39 * DAY);
	restored("old1", now - 40 * DAY - NS_PER_SEC);
	restored("old2", now - 41 * DAY);
	auto used = restored("used", now - 50 * DAY);
	restored("marked", now);
	db->mark_delete("marked");
	db->mark_delete("used");
	// The registry asks this callback which collections are in use. A reference outweighs both age
	// and mark: "used" is 50 days old and marked, yet it stays and loses its mark.
	db->set_referenced_collections([used](time_point_ns) {
		return std::vector<std::shared_ptr<qarn_collection_interface>>{used};
	});

	ASSERT_FALSE(db->purge_unused(now));
	EXPECT_EQ(ids().size(), 2u);
	EXPECT_TRUE(db->has_collection("recent"));
	EXPECT_TRUE(db->has_collection("used"));
	EXPECT_FALSE(db->is_marked_delete("used"));
	EXPECT_FALSE(db->is_marked_delete("marked"));
	EXPECT_FALSE(tm->get_task("collection::fetch::old1"));
	// Three of five go: old1 and old2 by age, marked by its mark.
	EXPECT_EQ(count_containing(logs, "Purged 3/5 collections!"), 1u) << first_containing(logs, "Purged");
}

// The track database and the cleaner as a purge of marked collections asks
// them: each counts what it was asked.
class marking_track_db final : public memory_track_db {
public:
	ret_t request_mark_delete() override
	{
		// Counted before the refusal, so asked is the number of requests, not of those granted.
		++asked;
		return refuse ? QARN_RET(FAIL_NOT_READY, "not now") : ret_t{};
	}
	int asked = 0;
	bool refuse = false;
};

class counting_cleaner final : public qarn_module_instance, public qarn_clean_interface {
public:
	counting_cleaner() : qarn_module_instance(MODULE_CLEAN, "clean") {}
	void request_clean() override { ++asked; }
	int asked = 0;
};

// Same name and module type as the in-memory database it stands in for, so that one has to be
// unregistered before this is added.
const qarn_module_descriptor marking_track_db_descriptor{
	"track_db", MODULE_TRACK_DB, [](qarn_application *, std::unique_ptr<qarn_module_instance> &module) {
		module = std::make_unique<marking_track_db>();
		return ret_t{};
	}};
const qarn_module_descriptor counting_cleaner_descriptor{
	"clean", MODULE_CLEAN, [](qarn_application *, std::unique_ptr<qarn_module_instance> &module) {
		module = std::make_unique<counting_cleaner>();
		return ret_t{};
	}};

class CollectionDbPurgeFollowUp : public CollectionDb {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = CollectionDb::module_table();
		qarn_unregister(table, memory_track_db_descriptor);
		qarn_register(table, marking_track_db_descriptor);
		qarn_register(table, counting_cleaner_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		// The base has to run first: it looks up the registry and the other modules the tests use.
		CollectionDb::prepare(a);
		marking = a.find<marking_track_db>();
		cleaner = a.find<counting_cleaner>();
	}

	marking_track_db *marking = nullptr;
	counting_cleaner *cleaner = nullptr;
};

TEST_F(CollectionDbPurgeFollowUp, APurgeOfMarkedCollectionsAsksForMarkDeleteThenACleanRun)
{
	const time_point_ns now = clock.wall;
	// Old collections alone purge without asking.
	restored("old", now - 41 * DAY);
	// Removal by age alone leaves both counters at 0.
	ASSERT_FALSE(db->purge_unused(now));
	EXPECT_EQ(marking->asked, 0);
	EXPECT_EQ(cleaner->asked, 0);

	// A marked one purged: the pass, then the run, once each.
	restored("a", now);
	restored("b", now);
	db->mark_delete("a");
	db->mark_delete("b");
	// Two marked collections go in one purge, and each module is asked once for the purge, not
	// once per collection.
	ASSERT_FALSE(db->purge_unused(now));
	EXPECT_EQ(ids(), std::vector<std::string>{});
	EXPECT_EQ(marking->asked, 1);
	EXPECT_EQ(cleaner->asked, 1);

	// The database refuses: no run without its pass.
	restored("c", now);
	db->mark_delete("c");
	marking->refuse = true;
	// The refusal does not fail the purge. The database's count rises to 2 and the cleaner's stays
	// at 1.
	ASSERT_FALSE(db->purge_unused(now));
	EXPECT_EQ(marking->asked, 2);
	EXPECT_EQ(cleaner->asked, 1);
}

TEST_F(CollectionDb, DeletesOnlyStrayCollectionTrackFiles)
{
	auto kept = fetched("kept", {"a"});
	ASSERT_FALSE(db->add_collection(kept));
	// Only the first name has the prefix, a non-empty middle and the .pl ending; each of the
	// others lacks at least one of them and has to survive.
	const std::vector<std::string> files{"qarn_collection_c3RyYXk=.pl", "qarn_collection_eA==.plx", "pl",
					     "cache_index.pl", "qarn_collection_.pl"};
	for (const auto &f : files)
		std::ofstream(dir + "/" + f) << "x";
	// The name fits the pattern, but a directory is not a track file and is left alone.
	std::filesystem::create_directory(dir + "/qarn_collection_ZGly.pl");

	// An empty registry's purge still walks the directory.
	ASSERT_FALSE(db->delete_unreferenced_collections_from_disk());
	EXPECT_FALSE(std::filesystem::exists(dir + "/" + files[0]));
	for (size_t i = 1; i < files.size(); ++i)
		EXPECT_TRUE(std::filesystem::exists(dir + "/" + files[i])) << files[i];
	EXPECT_TRUE(std::filesystem::is_directory(dir + "/qarn_collection_ZGly.pl"));
	// This file fits the pattern as well and stays because its collection is registered.
	EXPECT_TRUE(std::filesystem::exists(kept->get_data_file_path()));

	// Without a cache directory the direct call reports an error, while purge_unused still
	// succeeds.
	app->get_config().set_string(config_level::ARGUMENT, "", "diskcache_dir", nullptr);
	EXPECT_EQ(db->delete_unreferenced_collections_from_disk()->get_message(), "Diskcache dir is not set.");
	ASSERT_FALSE(db->purge_unused(clock.wall));
}

TEST_F(CollectionDb, RemoveDownloadFlagsEveryTrack)
{
	const ret_t unknown = db->remove_download("nope");
	ASSERT_TRUE(unknown);
	EXPECT_EQ(unknown->get_code(), FAIL_NOT_FOUND);
	EXPECT_NE(unknown->get_message().find("nope"), std::string::npos);

	auto c = fetched("rd", {"a", "b"});
	ASSERT_FALSE(db->add_collection(c));
	ASSERT_FALSE(c->unload_data(QARN_FFL));
	// An unloaded list is read for the purpose and unloaded again.
	ASSERT_FALSE(db->remove_download("rd"));
	// The flag is set on the records in the track database, not in the collection's list, so it
	// outlasts the unloading.
	EXPECT_NE(track_db->tracks["a"].flags & track_flag::REMOVE_DOWNLOAD, 0u);
	EXPECT_NE(track_db->tracks["b"].flags & track_flag::REMOVE_DOWNLOAD, 0u);
	EXPECT_FALSE(c->is_tracks_loaded());

	std::filesystem::remove(c->get_data_file_path());
	// Registered but with no list in memory or on disk, so the answer is "not loaded" and not "not
	// found".
	auto gone = db->get_or_create("never-saved");
	EXPECT_EQ(db->remove_download("never-saved")->get_code(), FAIL_NOT_LOADED);
}

} // namespace
} // namespace qarn::test
