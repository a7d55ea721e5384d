// The runs a peer's messages ask for (run_paced), on the test's clock: a
// flood of asks is one run waiting while one runs, a few seconds apart,
// and what the schedule holds sooner keeps its time.

#include "qarn/qarn_task_manager.h"

#include "tests/qarn/task_fixture.h"

namespace qarn::test {
namespace {

constexpr duration_ns GAP = qarn_task_manager_interface::PACED_GAP;

class TaskPacedRunTest : public task_fixture {
protected:
	void ask(int times = 1, bool unless_failed = false)
	{
		for (int i = 0; i < times; ++i)
			ASSERT_FALSE(tm->run_paced("test::paced", NS_PER_MS, unless_failed, QARN_FFL));
	}
};

TEST_F(TaskPacedRunTest, AFloodOfAsksIsOneRunWaitingWhileOneRunsAFewSecondsApart)
{
	task_script script;
	script.leave_pending = true;
	auto task = add_task("test::paced", script, 300 * SEC, 30 * SEC);

	// The first ask after a quiet time runs at once; more asks add nothing.
	ask();
	const time_point_ns first = clock.steady + NS_PER_MS;
	EXPECT_EQ(task->next_run, first);
	ask(100);
	EXPECT_EQ(task->next_run, first);

	// Asks while it runs: one run, a gap after the running one began.
	run_due(*task);
	ASSERT_TRUE(task->is_running());
	const time_point_ns started = clock.steady;
	// Small steps: the armed timers wait in real time what the test's
	// clock leaves of the gap.
	clock.advance(10 * NS_PER_MS);
	ask(100);
	EXPECT_EQ(task->next_run, started + GAP);
	clock.advance(10 * NS_PER_MS);
	script.pending->resolve({});
	drain();
	ASSERT_FALSE(task->is_running());
	EXPECT_EQ(task->next_run, started + GAP) << "the waiting run, not the period";
	ask(100);
	EXPECT_EQ(task->next_run, started + GAP);

	run_due(*task);
	const time_point_ns second = clock.steady;
	script.pending->resolve({});
	drain();
	EXPECT_EQ(script.runs, 2);
	EXPECT_EQ(task->next_run, second + 300 * SEC);
	// After the run, the next ask waits out the gap from its start.
	clock.advance(10 * NS_PER_MS);
	ask(100);
	EXPECT_EQ(task->next_run, second + GAP);

	// A run due sooner serves the ask; a quiet gap later, asks run at once.
	ASSERT_FALSE(tm->run_in("test::paced", NS_PER_MS, QARN_FFL));
	ask();
	EXPECT_EQ(task->next_run, clock.steady + NS_PER_MS);
	clock.advance(GAP);
	ASSERT_FALSE(tm->run_in("test::paced", 60 * SEC, QARN_FFL));
	ask();
	EXPECT_EQ(task->next_run, clock.steady + NS_PER_MS);
	// Nothing runs after the test, nor waits on its promise.
	tm->unregister_task("test::paced");
}

// A forced poll draws its run within the hour; the pairing that follows
// wants the zone now, and must not wait out that draw.
TEST_F(TaskPacedRunTest, AnAskSoonerThanAWaitingPacedRunBringsItForward)
{
	task_script script;
	auto task = add_task("test::paced", script, 300 * SEC, 30 * SEC);
	ASSERT_FALSE(tm->run_paced("test::paced", 3600 * SEC, false, QARN_FFL));
	EXPECT_EQ(task->next_run, clock.steady + 3600 * SEC);
	ASSERT_FALSE(tm->run_paced("test::paced", 7200 * SEC, false, QARN_FFL));
	EXPECT_EQ(task->next_run, clock.steady + 3600 * SEC) << "a later draw waits behind the first";
	ask();
	EXPECT_EQ(task->next_run, clock.steady + NS_PER_MS);
	tm->unregister_task("test::paced");
}

TEST_F(TaskPacedRunTest, UnlessFailedAFailedRunKeepsItsBackOff)
{
	task_script script;
	script.results = {QARN_RET(FAIL, "down")};
	auto task = add_task("test::paced", script, 300 * SEC, 30 * SEC);
	run_due(*task);
	drain();
	ASSERT_TRUE(task->get_last_result());
	const time_point_ns backed_off = task->next_run;
	ask(10, true);
	EXPECT_EQ(task->next_run, backed_off);
	ask(10, false);
	EXPECT_EQ(task->next_run, clock.steady + NS_PER_MS) << "without the condition the failure is retried";
}

} // namespace
} // namespace qarn::test
