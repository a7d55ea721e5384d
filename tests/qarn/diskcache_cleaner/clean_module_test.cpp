/*
 * The tests run the cleaner as part of an application: a run is started with a root promise, the
 * loop is turned until that promise resolves, and commands go through the registry to their
 * handlers. They check how much one slice removes, how a run ends and is reported, and when a run
 * or a command is refused. The cache directory, the track database and the log of events are
 * shared between the steps of a test, so counts add up over several runs.
 */
#include "qarn/cmd.h"
#include "qarn/diskcache_cleaner/clean_module.h"
#include "qarn/util/promise.h"
#include "tests/qarn/diskcache_cleaner/clean_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qarn::test {
namespace {

namespace fs = std::filesystem;

class CleanModuleTest : public clean_fixture {
protected:
	struct run_outcome {
		bool done = false;
		ret_t result;
		// Files left in the cache after each slice that removed some.
		std::vector<size_t> left;
	};

	// Counts only files inside the subdirectories. Files directly in the cache directory, such as
	// session state, would otherwise disturb the numbers.
	size_t cache_files()
	{
		size_t n = 0;
		for (const auto &e : fs::recursive_directory_iterator(cache->get_diskcache_dir()))
			n += e.is_regular_file() && e.path().parent_path() != fs::path(cache->get_diskcache_dir()) ? 1 : 0;
		return n;
	}

	// Counts the completion events that a fake module has logged since the test began, not those
	// of the last run alone.
	int completions() { return static_cast<int>(world->log.starting_with("event fake19 CLEAN_JOB_COMPLETE").size()); }

	// One run as the task manager starts it, the loop turning until it ends.
	run_outcome run()
	{
		// Shared with the callback, because the loop below can give up before the promise
		// resolves; a later callback then still has a valid object to write to.
		auto outcome = std::make_shared<run_outcome>();
		auto *root = new qarn_root_promise(
			[outcome](qarn_root_promise *, const ret_t &result) {
				outcome->done = true;
				outcome->result = result;
			},
			QARN_FFL);
		root->resolve(cleaner->run(root, qarn_now()));
		size_t last = cache_files();
		const time_point_ns give_up = steady_now() + 30 * NS_PER_SEC;
		while (!outcome->done && steady_now() < give_up) {
			// Turning the loop for a millisecond at a time lets the file count be read between
			// slices.
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
			if (const size_t now = cache_files(); now != last) {
				outcome->left.push_back(now);
				last = now;
			}
		}
		EXPECT_TRUE(outcome->done);
		// Events reach the modules through the loop.
		drain();
		return *outcome;
	}

	ret_t command(const char *name, qarn_cmd_args args)
	{
		qarn_cmd_def def;
		EXPECT_FALSE(app->find<qarn_cmd_interface>()->get_def(name, def));
		// Stays in place if the handler never replies. The reply is written to a local variable,
		// so this helper suits only commands that answer before their handler returns.
		ret_t out = QARN_RET(FAIL, "no reply");
		def.handler(std::move(args), [&out](const ret_t &r) { out = r; });
		return out;
	}
};

TEST_F(CleanModuleTest, ARunRemovesAtMostTenFilesPerSliceAndReportsItsEnd)
{
	for (int i = 0; i < 25; ++i)
		put("unknown" + std::to_string(i));
	ASSERT_EQ(cache_files(), 25u);
	const run_outcome outcome = run();
	EXPECT_FALSE(outcome.result);
	EXPECT_EQ(cache_files(), 0u);
	// Ten files a slice: 25 leaves 15, then 5, then none.
	EXPECT_EQ(outcome.left, (std::vector<size_t>{15, 5, 0}));
	EXPECT_EQ(completions(), 1);
	EXPECT_EQ(cleaner->job(), nullptr);
}

TEST_F(CleanModuleTest, InjectedFailuresEndTheRunAndAHeldRunEndsAfterItsLimit)
{
	put("unknown");
	// An error injected into "ready" or the purge fails the run, while one injected into the
	// parsing leaves the result at T_OK. "done" and an unknown state name have no effect on the
	// result either, even with the stuck flag.
	const struct {
		const char *state;
		bool stuck;
		ret_code_t code;
	} cases[] = {
		{"iterating_purge_list", false, FAIL},
		{"ready", false, FAIL},
		{"done", false, T_OK},
		{"no such state", true, T_OK},
		{"iterating_instant_removals", true, FAIL_TIMEOUT},
		{"parsing_file_tree", false, T_OK},
	};
	int ended = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.state);
		EXPECT_FALSE(command("test_clean_inject_error", {std::string(c.state), c.stuck}));
		// Only a held run is given a short limit: a loaded machine may
		// slow a normal one down.
		cleaner->set_run_limit(c.code == FAIL_TIMEOUT ? 300 * NS_PER_MS : qarn_clean_mod::RUN_LIMIT);
		const run_outcome outcome = run();
		EXPECT_EQ(ret_code(outcome.result), c.code) << ret_to_string(outcome.result);
		// Failed and timed-out runs announce their end as well, so the count rises by one with
		// every row.
		EXPECT_EQ(completions(), ++ended);
	}
	// A test aid that the push channel never offers.
	qarn_cmd_def def;
	ASSERT_FALSE(app->find<qarn_cmd_interface>()->get_def("test_clean_inject_error", def));
	EXPECT_EQ(def.flags & CMD_FROM_PUSHER, 0);
}

TEST_F(CleanModuleTest, DeleteCacheFileTakesOnlyACacheFileNameAndStaysInTheCache)
{
	const std::string path = stored("victim", 1000);
	const std::string name = fs::path(path).filename().string();
	const std::string outside = dir + "/outside.sp";
	std::ofstream(outside) << "x";
	// Only a bare filename is accepted. The row with the subdirectory in front points at the real
	// file and is refused all the same.
	const struct {
		std::string text;
		ret_code_t code;
	} refused[] = {
		{"", FAIL_PARAM},
		{"../outside.sp", FAIL_PARAM},
		{dir + "/outside.sp", FAIL_PARAM},
		{fs::path(path).parent_path().filename().string() + "/" + name, FAIL_PARAM},
		{"../" + name, FAIL_PARAM},
		{name + "/..", FAIL_PARAM},
	};
	for (const auto &c : refused) {
		EXPECT_EQ(ret_code(command("delete_cache_file", {c.text})), c.code) << c.text;
	}
	EXPECT_EQ(ret_to_string(command("delete_cache_file", {std::string()})).find("Need a cache filename in order to delete") !=
			  std::string::npos,
		  true);
	EXPECT_TRUE(fs::exists(outside));
	EXPECT_TRUE(fs::exists(path));
	EXPECT_TRUE(track_db->cleared.empty());

	EXPECT_FALSE(command("delete_cache_file", {name}));
	EXPECT_FALSE(fs::exists(path));
	// The part's record is cleared together with its file; the refused calls above touched
	// neither.
	EXPECT_EQ(track_db->cleared, (std::vector<std::string>{"victim/0"}));
	// Gone already: the database is left as it is.
	EXPECT_TRUE(command("delete_cache_file", {name}));
	EXPECT_EQ(track_db->cleared.size(), 1u);
}

TEST_F(CleanModuleTest, ADisabledOrReadOnlyCacheIsNotCleaned)
{
	put("unknown");
	cache->set_wiping(true);
	run_outcome outcome = run();
	EXPECT_EQ(ret_code(outcome.result), FAIL_UNAVAILABLE);
	// The wiping state has to be lifted first, otherwise the second run would not show the
	// read-only refusal.
	cache->set_wiping(false);
	ASSERT_FALSE(cache->set_read_only(true, "test", QARN_FFL));
	outcome = run();
	EXPECT_EQ(ret_code(outcome.result), FAIL_READ_ONLY);
	// A run refused at the start sends no completion event, unlike one that starts and then fails.
	EXPECT_EQ(completions(), 0);
	EXPECT_EQ(cache_files(), 1u);
}

TEST_F(CleanModuleTest, TheWipeCommandLeavesItsJobAndADryWipeKeepsEverything)
{
	const std::string path = stored("a", 1000);
	EXPECT_FALSE(command("wipe", {true, false}));
	EXPECT_TRUE(fs::exists(path));
	EXPECT_EQ(track_db->marked_not_offline, 0);
	// After a wipe the job stays available for inspection, whereas a finished cleaning run leaves
	// none.
	ASSERT_NE(cleaner->job(), nullptr);
	EXPECT_TRUE(cleaner->job()->dry_run());

	EXPECT_FALSE(command("wipe", {false, false}));
	EXPECT_FALSE(fs::exists(path));
	EXPECT_EQ(track_db->marked_not_offline, 1);
	// The second wipe has put its own job in place of the dry one.
	EXPECT_FALSE(cleaner->job()->dry_run());
	// The cache must be usable again once the wipe is over.
	EXPECT_TRUE(cache->is_enabled());
	// Arguments of another kind are refused before anything happens.
	EXPECT_EQ(ret_code(command("wipe", {std::string("yes"), false})), FAIL_PARAM);
}

} // namespace
} // namespace qarn::test
