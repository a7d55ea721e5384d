/*
 * Checks how often track entries are checked for updates, first as plain arithmetic and then as a
 * running task. The arithmetic tests cover the divisor taken from the database size, the pause
 * derived from it and the bounds put on configured cycles. The task tests register the cycle with
 * a task manager and replace its online, select and fetch hooks, so a test sets the fixture's
 * fields, runs the task once and reads the pause, the fetched ids and the last result.
 */
#include "qarn/track_db/track_update_check_cycle.h"

#include "qarn/config.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/track_db/files_track_db.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn {
namespace {

using test::SEC;

TEST(TrackUpdateCycle, RunsPerCycleGrowWithTheDatabase)
{
	// One run per 100 entries with the remainder dropped, but at least 12: 1299 still gives 12,
	// 1300 gives 13.
	const std::pair<int32_t, int32_t> cases[] = {
		{0, 12}, {1, 12}, {1199, 12}, {1200, 12}, {1299, 12}, {1300, 13}, {5000, 50}, {100000, 1000},
	};
	for (const auto &[size, divisor] : cases)
		EXPECT_EQ(track_update_divisor(size), divisor) << size;
}

TEST(TrackUpdateCycle, TheNextRunSharesTheFullCycleOut)
{
	const track_update_cycles defaults;
	const track_update_cycles shortest{MIN_TRACK_UPDATE_CYCLE, MIN_TRACK_UPDATE_CYCLE};
	struct next_case {
		int32_t size;
		bool more;
		track_update_cycles cycles;
		duration_ns next;
	};
	// The pause is the full cycle over the divisor, so 86400 s over 12 is 7200 s, and 5000 entries
	// give 86400 / 50 = 1728 s. When more entries are due, the pause is 2 s whatever the size. In
	// the last row 3600 s over 100000 would be 36 ms, which is raised to 2 s.
	const next_case cases[] = {
		{0, false, defaults, 7200 * SEC},
		{1199, false, defaults, 7200 * SEC},
		{5000, false, defaults, 1728 * SEC},
		{0, true, defaults, 2 * SEC},
		{5000, true, defaults, 2 * SEC},
		{5000, false, shortest, 72 * SEC},
		// A database so large its share would be shorter than the pace of
		// overdue batches still waits that long.
		{10000000, false, shortest, 2 * SEC},
	};
	for (const next_case &c : cases)
		EXPECT_EQ(track_update_next_run_in(c.size, c.more, c.cycles), c.next) << c.size << " " << c.more;
}

TEST(TrackUpdateCycle, SettingsOutOfBoundsAreHeldWithin)
{
	struct setting_case {
		const char *json;
		duration_ns full;
		duration_ns boost;
	};
	// An absent setting takes the default, while zero, a negative number or text that is no number
	// ends at the minimum. The last value, 9e12 s, is 9e21 ns, beyond a signed 64-bit count, and
	// must still come out as the maximum.
	const setting_case cases[] = {
		{"{}", 86400 * SEC, 604800 * SEC},
		{R"({"track_db_full_update_cycle_secs": 7200, "track_db_boost_update_cycle_secs": 14400})", 7200 * SEC,
		 14400 * SEC},
		{R"({"track_db_full_update_cycle_secs": 0, "track_db_boost_update_cycle_secs": 0})",
		 MIN_TRACK_UPDATE_CYCLE, MIN_TRACK_UPDATE_CYCLE},
		{R"({"track_db_full_update_cycle_secs": -86400, "track_db_boost_update_cycle_secs": 1})",
		 MIN_TRACK_UPDATE_CYCLE, MIN_TRACK_UPDATE_CYCLE},
		{R"({"track_db_full_update_cycle_secs": "soon"})", MIN_TRACK_UPDATE_CYCLE, 604800 * SEC},
		{R"({"track_db_full_update_cycle_secs": 9000000000000})", MAX_TRACK_UPDATE_CYCLE, 604800 * SEC},
	};
	for (const setting_case &c : cases) {
		SCOPED_TRACE(c.json);
		qarn_config config;
		// An absent setting: not even in the built-in defaults.
		for (const char *key : {"track_db_full_update_cycle_secs", "track_db_boost_update_cycle_secs"})
			EXPECT_FALSE(config.del(config_level::DEFAULT, key, nullptr));
		config.set_json(config_level::RUNTIME, c.json);
		const track_update_cycles cycles = track_update_cycles::from_config(config);
		EXPECT_EQ(cycles.full, c.full);
		EXPECT_EQ(cycles.boost, c.boost);
	}
}

// The cycle as the task "track_db::update_track" on the real task manager.
class TrackUpdateCycleTaskTest : public test::task_fixture {
protected:
	void SetUp() override
	{
		// The base comes first: it provides the task manager and app used below.
		task_fixture::SetUp();
		// The hooks read the fixture's fields at call time, so a test can change them between
		// runs.
		hooks.is_online = [this] { return online; };
		hooks.select = [this](time_point_ns, const track_update_cycles &) { return batch; };
		// The ids are recorded before the result is returned, so a refused fetch is counted too.
		hooks.fetch = [this](std::vector<qarn_track_id> ids, qarn_promise *, time_point_ns) {
			fetched.push_back(std::move(ids));
			return fetch_result;
		};
		const ret_code_t ignored[] = {FAIL_READ_ONLY, FAIL_UNAVAILABLE};
		tm->register_task(make_task_def(
			"track_db::update_track", 60 * SEC, 120 * SEC,
			[this](qarn_task_interface *task, qarn_promise *promise, time_point_ns now) {
				// The cycles are read from the config on each run, so settings changed after
				// registration still apply.
				return run_track_update_cycle(db, track_update_cycles::from_config(app->get_config()),
							      hooks, task, promise, now);
			},
			0, 0, ignored, std::size(ignored)));
		task = tm->get_concrete_task("track_db::update_track");
		ASSERT_NE(task, nullptr);
	}

	void TearDown() override
	{
		// The task's timer lives on the application's loop.
		task.reset();
		task_fixture::TearDown();
	}

	// Runs the task once and answers the pause until its next run.
	duration_ns run_once()
	{
		run_due(*task);
		// Taken after the run, against the fixture's steady clock, so it shows the pause that run
		// left behind.
		return task->next_run - clock.steady;
	}

	// Makes the ids t:0 to t:(n-1); more tells the cycle that further entries are due beyond this
	// batch.
	static track_update_batch ids(int n, bool more)
	{
		track_update_batch b;
		for (int i = 0; i < n; ++i)
			b.ids.emplace_back("t:" + std::to_string(i));
		b.more = more;
		return b;
	}

	test::files_track_db db;
	track_update_cycle_hooks hooks;
	bool online = true;
	track_update_batch batch;
	std::vector<std::vector<qarn_track_id>> fetched;
	// Default-constructed it means success; a test assigns an error to make the fetch refuse.
	ret_t fetch_result;
	std::shared_ptr<qarn_task> task;
};

TEST_F(TrackUpdateCycleTaskTest, ARunSetsItsOwnNextRun)
{
	// Nothing due in an empty database: no fetch, the full cycle over 12.
	EXPECT_EQ(run_once(), 7200 * SEC);
	EXPECT_TRUE(fetched.empty());
	EXPECT_FALSE(task->last_result);

	// Overdue entries go in batches 2 s apart, and say so.
	test::captured_log log;
	batch = ids(100, true);
	EXPECT_EQ(run_once(), 2 * SEC);
	ASSERT_EQ(fetched.size(), 1u);
	EXPECT_EQ(fetched[0].size(), 100u);
	EXPECT_EQ(fetched[0][99], qarn_track_id("t:99"));
	// The capture began after the first run, so the single notice belongs to the batch that left
	// more behind. Its 604800 is the default boost cycle in seconds.
	const std::vector<std::string> notices = log.texts(LOG_TRACKDB, log_severity::NOTICE);
	ASSERT_EQ(notices.size(), 1u);
	EXPECT_NE(notices[0].find("More tracks in track db are out-of-sync or about to out-of-sync within "
				  "604800.0000 seconds and will sync track_db in 2.0000 seconds"),
		  std::string::npos)
		<< notices[0];

	// The last of them: back to the database's share of the cycle.
	batch = ids(40, false);
	db.count_override = 5000;
	EXPECT_EQ(run_once(), 1728 * SEC);
	ASSERT_EQ(fetched.size(), 2u);
	EXPECT_EQ(fetched[1].size(), 40u);
}

TEST_F(TrackUpdateCycleTaskTest, NoSettingMakesTheTaskSpin)
{
	app->get_config().set_int(config_level::RUNTIME, 0, "track_db_full_update_cycle_secs", nullptr);
	app->get_config().set_int(config_level::RUNTIME, 0, "track_db_boost_update_cycle_secs", nullptr);
	// Zero is raised to the minimum of 3600 s, and the empty database divides it by 12, giving 300
	// s.
	EXPECT_EQ(run_once(), MIN_TRACK_UPDATE_CYCLE / 12);
	db.count_override = 10000000;
	batch = ids(100, false);
	EXPECT_EQ(run_once(), TRACK_UPDATE_MORE_DELAY);
}

TEST_F(TrackUpdateCycleTaskTest, RunsThatCannotFetchLeaveTheTasksOwnPace)
{
	// The batch is not empty, so the check after the loop that nothing was fetched shows the runs
	// stopped before the fetch.
	batch = ids(3, false);
	struct blocked_case {
		bool read_only;
		bool online;
		ret_code_t code;
	};
	// The second row is both read-only and offline, and read-only is the code reported.
	const blocked_case cases[] = {
		{true, true, FAIL_READ_ONLY},
		{true, false, FAIL_READ_ONLY},
		{false, false, FAIL_UNAVAILABLE},
	};
	for (const blocked_case &c : cases) {
		db.read_only = c.read_only;
		online = c.online;
		const duration_ns next = run_once();
		// The code stays in last_result although the task was registered with it as ignored.
		EXPECT_TRUE(ret_has_code(task->last_result, c.code)) << ret_to_string(task->last_result);
		// The task's period or its back-off, never a pace the cycle chose.
		EXPECT_GE(next, 60 * SEC);
		// 7200 s is the share an empty database would get from a completed run.
		EXPECT_NE(next, 7200 * SEC);
	}
	EXPECT_TRUE(fetched.empty());

	// A fetch that refuses to start is the run's failure.
	db.read_only = false;
	online = true;
	fetch_result = QARN_RET(FAIL_NO_ACCESS_TOKEN, "no token");
	run_once();
	EXPECT_TRUE(ret_has_code(task->last_result, FAIL_NO_ACCESS_TOKEN));
	EXPECT_EQ(fetched.size(), 1u);
}

} // namespace
} // namespace qarn
