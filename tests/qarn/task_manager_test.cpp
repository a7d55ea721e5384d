// The task engine: scheduling, runs, back-off, device errors and metrics.

#include "qarn/cmd.h"
#include "tests/qarn/error_record.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/log_search.h"

#include <prometheus/metric_family.h>

#include <gtest/gtest.h>

namespace qarn {
namespace {

using TaskManagerTest = test::task_fixture;
using test::task_script;

using test::SEC;

// Builds a failed result for a task_script to hand back. With no argument it carries plain FAIL,
// which adds one to the back-off, where the two codes in the table below add two.
ret_t failure(ret_code_t code = FAIL)
{
	return QARN_RET(code, "scripted failure");
}

// Runs one task through ten results in a row. The back-off carries over from step to step, so the
// order of the table matters. With clock.random at 0.5 the delays are exact.
TEST_F(TaskManagerTest, BackOffGrowsOneRetryPerFailureAndHalvesOnSuccess)
{
	task_script script;
	auto task = add_task("test::flaky", script, 60 * SEC, 10 * SEC);
	struct step {
		ret_t result;
		uint32_t backoff;
		duration_ns delay;
	};
	// After a failure the delay is the new back-off times the 10 s retry; after a success it is
	// the 60 s period, whatever back-off is left. Halving drops the remainder: three failures give
	// 3, the success after them gives 1, and the next failure 2, so 20 s. In the last row the
	// chain adds 2 in total, not 3: 2 + 2 = 4, so 40 s.
	const step steps[] = {
		{failure(), 1, 10 * SEC},          {failure(), 2, 20 * SEC}, {failure(), 3, 30 * SEC},
		{nullptr, 1, 60 * SEC},            {failure(), 2, 20 * SEC}, {nullptr, 1, 60 * SEC},
		{nullptr, 0, 60 * SEC},            {nullptr, 0, 60 * SEC},
		// Both codes count twice, wherever they are in the chain.
		{failure(T_FAIL_SERVER_ERROR), 2, 20 * SEC},
		{ret_chain(failure(T_FAIL_TOO_MANY_REQUESTS), failure()), 4, 40 * SEC},
	};
	for (const step &s : steps) {
		script.results.push_back(s.result);
		// run_due moves the clock to the task's due time and no further, so clock.steady is still
		// the moment the run began when last_run and the delay are compared with it.
		run_due(*task);
		EXPECT_EQ(task->backoff, s.backoff) << script.runs;
		EXPECT_EQ(task->next_run - clock.steady, s.delay) << script.runs;
		EXPECT_EQ(task->last_run, clock.steady);
		EXPECT_FALSE(task->is_running());
	}
	EXPECT_EQ(script.runs, 10);
}

// Covers both ends of the back-off: it stops at 30 however long the outage lasts, and one success
// does not bring it back to zero.
TEST_F(TaskManagerTest, BackOffStopsAtThirtyAndASuccessOnlyHalvesIt)
{
	task_script script;
	auto task = add_task("test::outage", script, 60 * SEC, 10 * SEC);
	for (int i = 0; i < 40; ++i) {
		// Alternating codes add 2 and then 1, so each pair of runs adds 3 and the count reaches 30
		// after twenty runs. The other twenty runs would go past the limit if it were not held.
		script.results.push_back(failure(i % 2 == 0 ? T_FAIL_SERVER_ERROR : FAIL));
		run_due(*task);
		EXPECT_LE(task->backoff, 30u);
	}
	EXPECT_EQ(task->backoff, 30u);
	// 30 times the 10 s retry is 300 s. The failure delay may exceed the task's 60 s period.
	EXPECT_EQ(task->next_run - clock.steady, 300 * SEC);
	// The script is out of results, so these runs succeed: 30 halves to 15, 7, 3, 1 and 0. The
	// delay is the full period from the first success on, while the back-off is still 15.
	for (uint32_t expected : {15u, 7u, 3u, 1u, 0u}) {
		run_due(*task);
		EXPECT_EQ(task->backoff, expected);
		EXPECT_EQ(task->next_run - clock.steady, 60 * SEC);
	}
}

// The random number r in 0 to 1 becomes x = 2r - 1, and the delay moves by x times half its
// length. For r = 0.75, x is 0.5, half of 20 s is 10 s, and the delay becomes 20 s + 5 s.
TEST_F(TaskManagerTest, JitterMovesADelayByUpToHalfItsWholeSeconds)
{
	task_script script;
	auto task = add_task("test::jitter", script, 20 * SEC, 10 * SEC);
	struct row {
		double random;
		ret_t result;
		duration_ns delay;
	};
	const row rows[] = {
		{0.0, failure(), 5 * SEC},   // backoff 1, x = -1: 10 s - 5 s
		{0.75, nullptr, 25 * SEC},   // x = 0.5: 20 s + 5 s
		{0.25, nullptr, 15 * SEC},   // x = -0.5
		{1.0, failure(), 15 * SEC},  // x = 1: 10 s + 5 s, backoff 1 again
	};
	for (const row &r : rows) {
		// Set before the run, because the delay is worked out when the run ends.
		clock.random = r.random;
		script.results.push_back(r.result);
		run_due(*task);
		EXPECT_EQ(task->next_run - clock.steady, r.delay) << r.random;
	}

	// The task's own one-shot delays and jitter.
	script.results.push_back(nullptr);
	tm->unregister_task("test::jitter");
	task_script own;
	tm->register_task(make_task_def(
		"test::own", 20 * SEC, 10 * SEC,
		[&own](qarn_task_interface *task, qarn_promise *, time_point_ns) {
			// The first delay is for a success and the second for a failure. This run fails, so
			// the 3 s count and the 1500 ms do not. The -1.0 takes the place of the clock's random
			// number, which would give no jitter here.
			if (++own.runs == 1)
				task->set_next_delays_and_jitter(1500 * NS_PER_MS, 3 * SEC, -1.0);
			return failure();
		},
		0, 0, nullptr, 0));
	auto t = tm->get_concrete_task("test::own");
	clock.random = 0.5;
	run_due(*t);
	// Half of 3 whole seconds is taken as 1, not 1.5, so the full negative jitter leaves 2 s.
	EXPECT_EQ(t->next_run - clock.steady, 2 * SEC); // 3 s - 1 s, backoff 1
	run_due(*t);
	EXPECT_EQ(t->next_run - clock.steady, 20 * SEC); // overrides gone: 2 x 10 s
}

TEST_F(TaskManagerTest, IgnoredCodesClearTheErrorCountNoFailureAndDoNotBackOff)
{
	task_script script;
	// With a threshold of 0 the first failure that counts raises the device error. The list in
	// braces holds the codes this task ignores.
	auto task = add_task("test::ignored", script, 60 * SEC, 10 * SEC, DEVICE_ERROR_DISK_FAILURE_SESSION, 0,
			     {FAIL_TIMEOUT, FAIL_CONNECT});
	script.results.push_back(failure());
	run_due(*task);
	// The run's report reaches the error set through the application loop, so the loop is drained
	// before the record is read.
	drain();
	qarn_error_t error = test::error_record(*errors, DEVICE_ERROR_DISK_FAILURE_SESSION);
	EXPECT_FALSE(error.resolved);
	EXPECT_EQ(error.info.rfind("Task 'test::ignored' returned failure code [[0: 'FAIL'", 0), 0u) << error.info;
	EXPECT_FALSE(task->ignored);

	// The whole chain is on the ignore list. The run then clears the device error and the failure
	// count left by the failure above, just as a success would.
	script.results.push_back(ret_chain(failure(FAIL_TIMEOUT), failure(FAIL_CONNECT)));
	run_due(*task);
	drain();
	EXPECT_TRUE(task->ignored);
	EXPECT_EQ(task->failure_count, 0);
	// Waits its period like a success: a task whose results are ignored
	// for a long time still runs on time.
	EXPECT_EQ(task->backoff, 0u);
	EXPECT_EQ(task->next_run - clock.steady, 60 * SEC);
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_DISK_FAILURE_SESSION));
	// The last result is kept although it was ignored. The code of a chain is that of its second
	// argument, here FAIL_CONNECT.
	EXPECT_EQ(ret_code(task->get_last_result()), FAIL_CONNECT);
	for (int i = 0; i < 5; ++i) {
		script.results.push_back(failure(FAIL_TIMEOUT));
		run_due(*task);
		drain();
		EXPECT_EQ(task->backoff, 0u);
	}

	// A chain with anything else in it is a failure.
	script.results.push_back(ret_chain(failure(FAIL_TIMEOUT), failure(FAIL_PARAM)));
	// FAIL_PARAM is not on the list, so the ignored FAIL_TIMEOUT beside it does not excuse the
	// run.
	run_due(*task);
	drain();
	EXPECT_FALSE(task->ignored);
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_DISK_FAILURE_SESSION));
}

// The error is raised when the count of consecutive failures exceeds the threshold. With a
// threshold of 1 that takes two in a row.
TEST_F(TaskManagerTest, TheDeviceErrorWaitsForTheThresholdOfConsecutiveFailures)
{
	task_script script;
	auto task = add_task("test::threshold", script, 60 * SEC, 10 * SEC, DEVICE_ERROR_DISK_FAILURE_SESSION, 1);
	const auto is_set = [&] {
		drain();
		return device_error_is_set(*errors, DEVICE_ERROR_DISK_FAILURE_SESSION);
	};
	// The failure count goes 1, 0, 1, 2, 0. The success in second place starts the count again, so
	// the third run does not raise the error; the fourth does, and the last success clears it.
	script.results = {failure(), nullptr, failure(), failure(), nullptr};
	run_due(*task);
	EXPECT_FALSE(is_set());
	run_due(*task);
	EXPECT_FALSE(is_set());
	run_due(*task);
	EXPECT_FALSE(is_set());
	run_due(*task);
	EXPECT_TRUE(is_set());
	EXPECT_EQ(task->failure_count, 2);
	run_due(*task);
	EXPECT_FALSE(is_set());
	EXPECT_EQ(task->failure_count, 0);
}

// A task function that returns has not ended its run while a child of the root promise is pending.
// Until then the task counts as running, no TASK_DONE goes out and a second start is refused.
TEST_F(TaskManagerTest, ARunLastsUntilItsWholePromiseTreeHasCompleted)
{
	std::vector<std::string> done;
	app->add_event_listener("probe", [&done](const qarn_event &e) {
		if (e.type == TASK_DONE)
			done.push_back(std::get<std::string>(e.data));
		return ret_t{};
	});
	task_script script;
	script.leave_pending = true;
	auto task = add_task("test::async", script, 60 * SEC, 10 * SEC);
	run_due(*task);
	drain();
	EXPECT_TRUE(task->is_running());
	EXPECT_TRUE(done.empty());
	EXPECT_EQ(ret_code(tm->execute_task(*task, clock.wall)), FAIL_BUSY);

	clock.advance(3 * SEC);
	// The function itself returned success, so the failure that ends up as the last result comes
	// from the child promise.
	script.pending->resolve(failure(FAIL_PARAM));
	drain();
	EXPECT_FALSE(task->is_running());
	EXPECT_EQ(done, std::vector<std::string>{"test::async"});
	EXPECT_EQ(ret_code(task->get_last_result()), FAIL_PARAM);
	// The time taken is measured to the completion of the promise tree, not to the return of the
	// function, which took no time on this clock.
	EXPECT_EQ(task->last_took, 3 * SEC);
	EXPECT_EQ(task->backoff, 1u);
}

TEST_F(TaskManagerTest, SchedulingARunningTaskSkipsTheBackOffAndRunsItAgainAtOnce)
{
	task_script script;
	script.leave_pending = true;
	auto task = add_task("test::busy", script, 60 * SEC, 10 * SEC);
	run_due(*task);
	EXPECT_FALSE(tm->run_now("test::busy", QARN_FFL));
	// run_now means one millisecond ahead on the steady clock, not the current instant. The tests
	// recognise a task that was asked to run at once by this value.
	const time_point_ns asked = clock.steady + NS_PER_MS;
	EXPECT_EQ(task->get_next_run(), asked);
	script.pending->resolve(failure());
	// Without the request, this failure would have set the back-off to 1 and the delay to 10 s. A
	// time asked for during the run replaces both.
	EXPECT_EQ(task->backoff, 0u);
	EXPECT_EQ(task->get_next_run(), asked);
	EXPECT_TRUE(task->timer->is_attached());
}

TEST_F(TaskManagerTest, TasksAreKeptByNameAndOnlyRunWhenScheduled)
{
	task_script save;
	task_script auth;
	add_task("session::save", save, 60 * SEC, 10 * SEC);
	add_task("auth::authenticate", auth, 60 * SEC, 10 * SEC);
	// Shares a script with the task above, so auth.runs at the end covers both tasks.
	add_task("auth::a", auth, 60 * SEC, 10 * SEC);
	std::vector<std::string> order;
	for (const auto &task : tm->get_tasks())
		order.push_back(task->def.name);
	// Sorted by name, not in the order of registration.
	EXPECT_EQ(order, (std::vector<std::string>{"auth::a", "auth::authenticate", "session::save"}));

	// Names must match exactly; a prefix of a registered name is not found.
	ret_t r = tm->run_in("session::sav", SEC, QARN_FFL);
	ASSERT_EQ(ret_code(r), FAIL_NOT_FOUND);
	EXPECT_EQ(r->get_message().rfind("Task not found: misspelled? 'session::sav' from ", 0), 0u);
	EXPECT_FALSE(tm->get_task("nope"));
	EXPECT_EQ(tm->get_def("nope"), nullptr);

	// Never scheduled, never run; asked to run now, it runs on the loop.
	tm->set_clock(system_task_clock());
	for (int i = 0; i < 5; ++i)
		EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	EXPECT_EQ(save.runs, 0);
	EXPECT_FALSE(tm->run_now("session::save", QARN_FFL));
	// Waits in short turns up to a bound, so a task that never starts fails the check below
	// instead of hanging the test.
	for (int i = 0; i < 200 && save.runs == 0; ++i)
		EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	EXPECT_EQ(save.runs, 1);
	EXPECT_EQ(auth.runs, 0);
}

TEST_F(TaskManagerTest, ConditionalSchedulingLooksAtTheLastResult)
{
	task_script script;
	auto task = add_task("test::cond", script, 600 * SEC, 10 * SEC);
	// The time set at registration, kept to show that a skipped request leaves it alone.
	const time_point_ns initial = task->next_run;
	// Never ran: counts as succeeded.
	EXPECT_FALSE(tm->run_now_if_failed("test::cond", QARN_FFL));
	EXPECT_EQ(task->next_run, initial);
	EXPECT_FALSE(tm->run_in_if_not_failed("test::cond", 5 * SEC, QARN_FFL));
	EXPECT_EQ(task->next_run, clock.steady + 5 * SEC);
	// 7 s is later than the 5 s already planned, so the earlier time stays; the 2 s asked for next
	// replaces it.
	EXPECT_FALSE(tm->run_in_if_sooner("test::cond", 7 * SEC, QARN_FFL));
	EXPECT_EQ(task->next_run, clock.steady + 5 * SEC);
	EXPECT_FALSE(tm->run_in_if_sooner("test::cond", 2 * SEC, QARN_FFL));
	EXPECT_EQ(task->next_run, clock.steady + 2 * SEC);

	script.results.push_back(failure());
	run_due(*task);
	const time_point_ns after_failure = task->next_run;
	test::captured_log logs;
	// The 1 s asked for is sooner than the 10 s back-off and is still turned down, because the
	// last run failed. A skipped request is not an error: the call returns success and writes a
	// log line.
	EXPECT_FALSE(tm->run_in_if_not_failed("test::cond", SEC, QARN_FFL));
	EXPECT_EQ(task->next_run, after_failure);
	EXPECT_EQ(test::count_containing(logs, "Previous scheduled task 'test::cond' failed"), 1u);
	EXPECT_FALSE(tm->run_now_if_failed("test::cond", QARN_FFL));
	EXPECT_EQ(task->next_run, clock.steady + NS_PER_MS);
}

// A run that met only codes on the task's ignore list did not fail: a
// schedule asked for "unless it failed" is taken, and a run that failed
// otherwise still keeps it out.
TEST_F(TaskManagerTest, ARunThatMetOnlyIgnoredCodesTakesTheScheduleAskedUnlessFailed)
{
	task_script script;
	auto task = add_task("test::ignoring", script, 21600 * SEC, 10 * SEC, 0, 0,
			     {FAIL_UNAVAILABLE, T_FAIL_SERVER_ERROR});
	script.results.push_back(ret_chain(failure(FAIL_UNAVAILABLE), failure(T_FAIL_SERVER_ERROR)));
	run_due(*task);
	ASSERT_TRUE(task->ignored);
	test::captured_log logs;
	// Replaces the six-hour period the ignored run left behind.
	EXPECT_FALSE(tm->run_in_if_not_failed("test::ignoring", 5 * SEC, QARN_FFL));
	EXPECT_EQ(task->next_run, clock.steady + 5 * SEC);
	EXPECT_EQ(test::count_containing(logs, "failed, skipping current request"), 0u);
	EXPECT_FALSE(tm->run_now_if_not_failed("test::ignoring", QARN_FFL));
	EXPECT_EQ(task->next_run, clock.steady + NS_PER_MS);
	// A later one does not put off the run already asked for.
	EXPECT_FALSE(tm->run_in_if_not_failed("test::ignoring", 3000 * SEC, QARN_FFL));
	EXPECT_EQ(task->next_run, clock.steady + NS_PER_MS);

	// FAIL_BAD_DATA is not on the ignore list, so this run is a failure and its 10 s back-off
	// stands against the 5 s asked for below.
	script.results.push_back(ret_chain(failure(FAIL_UNAVAILABLE), failure(FAIL_BAD_DATA)));
	run_due(*task);
	const time_point_ns after_failure = task->next_run;
	EXPECT_FALSE(tm->run_in_if_not_failed("test::ignoring", 5 * SEC, QARN_FFL));
	EXPECT_EQ(task->next_run, after_failure);
	EXPECT_EQ(test::count_containing(logs, "Previous scheduled task 'test::ignoring' failed"), 1u);
}

// A run asked for while the task is running is kept by the run's end,
// whatever the run before it met: a report raised during a run goes out
// seconds after it, not a period later.
TEST_F(TaskManagerTest, ARunAskedDuringARunIsKeptWhetherThePreviousRunSucceededOrMetIgnoredCodes)
{
	struct previous_run {
		const char *name;
		ret_t result;
	};
	const previous_run cases[] = {
		{"succeeded", ret_t{}},
		{"met only ignored codes", failure(FAIL_UNAVAILABLE)},
	};
	for (const previous_run &c : cases) {
		SCOPED_TRACE(c.name);
		task_script script;
		auto task = add_task("test::running", script, 21600 * SEC, 10 * SEC, 0, 0, {FAIL_UNAVAILABLE});
		script.results.push_back(c.result);
		run_due(*task);
		ASSERT_FALSE(task->is_running());
		// The success is the null result, so ignored must be set in the second case and clear in
		// the first.
		ASSERT_EQ(task->ignored, c.result != nullptr);

		script.leave_pending = true;
		run_due(*task);
		ASSERT_TRUE(task->is_running());
		clock.advance(SEC);
		EXPECT_FALSE(tm->run_in_if_not_failed("test::running", 3 * SEC, QARN_FFL));
		// The run began two seconds before it ends below, and the request came one second in, so
		// the next run is due four seconds after the start. Planning from the period would put it
		// six hours away.
		const time_point_ns asked = clock.steady + 3 * SEC;
		clock.advance(SEC);
		script.pending->resolve({});
		drain();
		EXPECT_FALSE(task->is_running());
		EXPECT_EQ(task->get_next_run(), asked);
		// The next case registers the same name again, and the task's function points at a script
		// that goes out of scope with this pass of the loop.
		tm->unregister_task("test::running");
	}
}

TEST_F(TaskManagerTest, UnregisteringARunningTaskLetsTheRunFinishWithoutARerun)
{
	test::captured_log logs;
	task_script script;
	script.leave_pending = true;
	auto task = add_task("test::going", script, 60 * SEC, 10 * SEC);
	run_due(*task);
	// The manager forgets the name at once, while the shared pointer held here keeps the task
	// object for the checks after the run. Removing an unknown name, as the next line does, is
	// accepted.
	tm->unregister_task("test::going");
	tm->unregister_task("test::unknown");
	EXPECT_FALSE(tm->get_task("test::going"));
	EXPECT_EQ(test::count_containing(logs, "Trying to delete a task 'test::going' while it has a promise running!"),
		  1u);
	script.pending->resolve(nullptr);
	// A next_run of 0 means nothing is scheduled. The end of the run must not arm the timer of a
	// task that was taken out.
	EXPECT_EQ(task->next_run, 0);
	EXPECT_FALSE(task->timer->is_attached());
	EXPECT_EQ(ret_code(tm->run_now("test::going", QARN_FFL)), FAIL_NOT_FOUND);
}

TEST_F(TaskManagerTest, AfterShutdownStartsNothingIsScheduledAndRunsAreAwaited)
{
	task_script script;
	script.leave_pending = true;
	auto running = add_task("test::running", script, 60 * SEC, 10 * SEC);
	task_script idle;
	auto waiting = add_task("test::idle", idle, 60 * SEC, 10 * SEC);
	run_due(*running);
	EXPECT_FALSE(tm->run_in("test::idle", SEC, QARN_FFL));
	EXPECT_TRUE(waiting->timer->is_attached());

	test::captured_log logs;
	// Fired synchronously, so the manager has handled the shutdown by the time the call returns
	// and the idle task's timer can be checked right away.
	EXPECT_FALSE(app->fire_event_synchronously(qarn_event{SHUTDOWN_INITIALIZED, clock.wall, QARN_FFL, {}}));
	EXPECT_FALSE(waiting->timer->is_attached());
	EXPECT_EQ(waiting->next_run, 0);
	EXPECT_FALSE(tm->run_in("test::idle", SEC, QARN_FFL));
	// After shutdown even an unknown name gives success, where it gives FAIL_NOT_FOUND before.
	EXPECT_FALSE(tm->run_in("test::no_such_task", SEC, QARN_FFL));
	EXPECT_EQ(waiting->next_run, 0);
	EXPECT_EQ(test::count_containing(logs, "Task 'test::idle' is not going to be scheduled after shutdown"), 1u);

	// Asking whether the manager is finished also logs the task it still waits for. It turns true
	// once the pending promise is resolved.
	EXPECT_FALSE(tm->is_finished());
	EXPECT_EQ(test::count_containing(logs, "Waiting for task: 'test::running'"), 1u);
	script.pending->resolve(nullptr);
	EXPECT_TRUE(tm->is_finished());
	EXPECT_FALSE(running->timer->is_attached());

	task_script late;
	tm->register_task(make_task_def("test::late", SEC, SEC, late.fn(), 0, 0, nullptr, 0));
	EXPECT_FALSE(tm->get_task("test::late"));
	EXPECT_EQ(test::count_containing(logs, "Trying to register a new task 'test::late'"), 1u);
}

TEST_F(TaskManagerTest, AReleasedRequestQueueRerunsTheTasksItHeldBack)
{
	task_script held;
	task_script other;
	auto held_task = add_task("test::held", held, 600 * SEC, 100 * SEC);
	auto other_task = add_task("test::other", other, 600 * SEC, 100 * SEC);
	// The queue-full code lies beneath FAIL_CONNECT, so the manager has to search the chain and
	// not just look at the outermost code.
	held.results.push_back(ret_chain(failure(FAIL_REQUEST_QUEUE_FULL), failure(FAIL_CONNECT)));
	other.results.push_back(failure(FAIL_CONNECT));
	run_due(*held_task);
	run_due(*other_task);
	const time_point_ns other_next = other_task->next_run;
	EXPECT_FALSE(app->fire_event_synchronously(qarn_event{REQUEST_QUEUE_RELEASE, clock.wall, QARN_FFL, {}}));
	EXPECT_EQ(held_task->next_run, clock.steady + NS_PER_MS);
	EXPECT_EQ(other_task->next_run, other_next);
}

// A freed slot is room for one request: of the tasks a full queue held
// back, the oldest is woken, not all of them; one refused again keeps its
// place, and a release with more room wakes as many as it holds, less
// those woken before that have not started yet.
TEST_F(TaskManagerTest, AFreedRequestSlotWakesTheOldestWaitingTaskNotAll)
{
	constexpr int WAITING = 3000;
	// Sized once and never grown: fn() captures the address of its script, and a reallocation
	// would leave the tasks pointing at the old elements.
	std::vector<task_script> scripts(WAITING);
	std::vector<std::shared_ptr<qarn_task>> tasks;
	for (int i = 0; i < WAITING; ++i) {
		// Names out of order: the queue is the order of refusal, not of name.
		tasks.push_back(add_task("test::fetch::" + std::to_string((i * 7919) % WAITING), scripts[i], 600 * SEC,
					 100 * SEC, 0, 0, {FAIL_REQUEST_QUEUE_FULL}));
		scripts[i].results.push_back(failure(FAIL_REQUEST_QUEUE_FULL));
	}
	// Run in index order with the clock standing still, so index i is also the place in the
	// waiting queue. 7919 and 3000 share no factor, so the names are distinct; index 1, for
	// example, is named 1919.
	for (const auto &task : tasks)
		ASSERT_FALSE(tm->execute_task(*task, clock.wall));
	EXPECT_EQ(tm->queue_waiting_count(), static_cast<size_t>(WAITING));
	const time_point_ns backed_off = tasks[1]->next_run;
	// Finds woken tasks by their due time of now plus one millisecond. The clock must therefore
	// stand still between a release and this check, or tasks woken earlier drop out of the list.
	const auto woken = [&] {
		std::vector<int> out;
		for (int i = 0; i < WAITING; ++i)
			if (tasks[i]->next_run == clock.steady + NS_PER_MS)
				out.push_back(i);
		return out;
	};
	const auto release = [&](qarn_event_data room) {
		EXPECT_FALSE(app->fire_event_synchronously(qarn_event{REQUEST_QUEUE_RELEASE, clock.wall, QARN_FFL, room}));
	};

	release(int32_t{1});
	EXPECT_EQ(woken(), std::vector<int>{0});
	EXPECT_EQ(tasks[1]->next_run, backed_off);
	release(int32_t{1});
	EXPECT_EQ(woken(), std::vector<int>{0}) << "the room is the woken task's until it starts";

	// Refused again, the oldest keeps its place and is woken first again.
	scripts[0].results.push_back(failure(FAIL_REQUEST_QUEUE_FULL));
	run_due(*tasks[0]);
	EXPECT_EQ(tm->queue_waiting_count(), static_cast<size_t>(WAITING));
	// Task 0 has started since it was woken, so no woken task is outstanding and all three slots
	// wake someone. The release of four that follows subtracts those three and adds just task 3.
	release(int32_t{3});
	EXPECT_EQ(woken(), (std::vector<int>{0, 1, 2}));
	// Without a payload: one slot; none at all wakes nobody.
	release(int32_t{4});
	EXPECT_EQ(woken(), (std::vector<int>{0, 1, 2, 3}));
	release({});
	release(int32_t{0});
	EXPECT_EQ(woken(), (std::vector<int>{0, 1, 2, 3}));

	// A run that got its request through leaves the queue.
	for (int i = 0; i < 4; ++i)
		run_due(*tasks[i]);
	EXPECT_EQ(tm->queue_waiting_count(), static_cast<size_t>(WAITING - 4));
	release({});
	EXPECT_EQ(woken(), std::vector<int>{4});
	tm->unregister_task(tasks[5]->def.name);
	// Task 4 is woken but has not started and takes one of the two slots. The other goes past the
	// unregistered task 5 to task 6.
	release(int32_t{2});
	EXPECT_EQ(woken(), (std::vector<int>{4, 6})) << "an unregistered task waits no more";
}

TEST_F(TaskManagerTest, CommandsRunATaskByHand)
{
	auto *cmds = app->find<qarn_cmd_interface>();
	ASSERT_NE(cmds, nullptr);
	const auto command = [&](const char *name, const std::string &task) {
		qarn_cmd_def def;
		EXPECT_FALSE(cmds->get_def(name, def));
		EXPECT_EQ(def.flags, CMD_ON_APP_THREAD);
		// Starts as a failure, so a handler that does not report before it returns cannot pass for
		// a success.
		ret_t result = QARN_RET(FAIL, "not reported");
		def.handler({task}, [&result](const ret_t &r) { result = r; });
		return result;
	};
	task_script script;
	auto task = add_task("test::manual", script, 600 * SEC, 10 * SEC);
	const time_point_ns initial = task->next_run;

	ret_t r = command("task", "test::nope");
	// The command answers with plain FAIL and its own text, not with the manager's FAIL_NOT_FOUND.
	ASSERT_EQ(ret_code(r), FAIL);
	EXPECT_EQ(r->get_message(), "TASK test::nope NOT FOUND");
	// The task has not run yet, which counts as not failed, so the command succeeds and changes
	// nothing. After the failed run below, the same command replaces the back-off.
	EXPECT_FALSE(command("task_if_failed", "test::manual"));
	EXPECT_EQ(task->next_run, initial);
	EXPECT_FALSE(command("task", "test::manual"));
	EXPECT_EQ(task->next_run, clock.steady + NS_PER_MS);

	script.results.push_back(failure());
	run_due(*task);
	EXPECT_FALSE(command("task_if_failed", "test::manual"));
	EXPECT_EQ(task->next_run, clock.steady + NS_PER_MS);
}

// Reads the value for one task from a collected metric family: the number of observations for a
// histogram, else the counter's value. Gives -1 when the family or the task's label is absent,
// which keeps that apart from a real zero.
double sample(const std::vector<prometheus::MetricFamily> &families, const std::string &family,
	      const std::string &task, bool histogram_count)
{
	for (const auto &f : families) {
		if (f.name != family)
			continue;
		for (const auto &metric : f.metric)
			for (const auto &label : metric.label)
				if (label.name == "task" && label.value == task)
					return histogram_count ? static_cast<double>(metric.histogram.sample_count)
							       : metric.counter.value;
	}
	return -1;
}

TEST_F(TaskManagerTest, RunTimesAndCountedFailuresAreMetrics)
{
	task_script script;
	auto task = add_task("test::measured", script, 60 * SEC, 10 * SEC, 0, 0, {FAIL_TIMEOUT});
	script.results = {nullptr, failure(), failure(FAIL_TIMEOUT), failure()};
	for (int i = 0; i < 4; ++i)
		run_due(*task);
	const auto families = metrics->collect();
	// All four runs are timed, the ignored timeout included, but that timeout is not counted as a
	// failure, which leaves two.
	EXPECT_EQ(sample(families, "corvo_task_time_histogram", "test::measured", true), 4);
	EXPECT_EQ(sample(families, "corvo_task_failures_total", "test::measured", false), 2);
}

TEST_F(TaskManagerTest, TheStartIsReportedAsADeviceError)
{
	// The fixture sets the manager's clock before the application starts, so the text holds the
	// manual wall time, 1700000000 s after the epoch, and not the real date.
	const qarn_error_t restarted = test::error_record(*errors, DEVICE_ERROR_RESTARTED);
	EXPECT_FALSE(restarted.resolved);
	EXPECT_EQ(restarted.info, "Started at UTC:Tue Nov 14 22:13:20 2023, version " +
					  app->get_session()->get_corvo_build());
}

} // namespace
} // namespace qarn
