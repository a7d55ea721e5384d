#include "qarn/socket/deadline_timer.h"
#include "qarn/socket/diskio.h"
#include "qarn/socket/interval_timer.h"
#include "qarn/socket/select.h"
#include "tests/support/log_search.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "util/clock_advance.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

class TimerTest : public ::testing::Test {
protected:
	void SetUp() override { loop.init(); }
	void TearDown() override { loop.dispose(); }

	qarn_select loop;
};

// Counts how often a handler runs and what it receives; notes when the
// handler itself is destroyed.
struct handler_probe {
	int calls = 0;
	std::vector<ret_code_t> codes;
	std::shared_ptr<int> alive = std::make_shared<int>(0);

	timer_handler make()
	{
		return [this, token = alive](const ret_t &r) {
			++calls;
			codes.push_back(ret_code(r));
		};
	}
	// True once every handler made by make() has been destroyed.
	bool all_destroyed() const { return alive.use_count() == 1; }
};

std::string json_text(const json_ptr &obj)
{
	return json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN);
}

bool is_attached_in_json(qarn_select_timer &timer)
{
	json_ptr obj = timer.to_json();
	return json_object_get_boolean(json_object_object_get(obj.get(), "is_attached"));
}

TEST_F(TimerTest, ZeroDelayFiresOnTheNextPassNotInsideTheCall)
{
	handler_probe probe;
	auto timer = make_deadline_timer(loop, "zero", QARN_FFL);
	timer->async_wait_after(0, probe.make());
	EXPECT_EQ(probe.calls, 0);
	EXPECT_EQ(loop.get_timers().count(timer.get()), 1u);
	EXPECT_TRUE(is_attached_in_json(*timer));
	EXPECT_TRUE(test::run_until(loop, [&] { return probe.calls > 0; }));
	EXPECT_FALSE(loop.run_for(20 * NS_PER_MS));
	EXPECT_EQ(probe.calls, 1);
	EXPECT_EQ(probe.codes, (std::vector<ret_code_t>{T_OK}));
	EXPECT_FALSE(is_attached_in_json(*timer));
	EXPECT_TRUE(loop.get_timers().empty());
	EXPECT_TRUE(loop.is_empty());
}

// The wait that ends at a timer's expiry fires it before the call returns:
// a periodic wake costs the loop one pass.
TEST_F(TimerTest, AWaitEndingAtAnExpiryFiresTheTimerInTheSameCall)
{
	handler_probe probe;
	auto timer = make_deadline_timer(loop, "one_pass", QARN_FFL);
	timer->async_wait_after(5 * NS_PER_MS, probe.make());
	EXPECT_FALSE(loop.run_for(10 * NS_PER_SEC));
	EXPECT_EQ(probe.calls, 1);
	EXPECT_TRUE(loop.is_empty());
}

// Jobs queued when a timer falls due run first, but no more of them than
// the loop lets pass before the timer gets its turn.
TEST_F(TimerTest, JobsQueuedAheadOfADueTimerRunFirstUpToTheirLimit)
{
	for (const int jobs : {0, 3, qarn_select::JOBS_BEFORE_TIMER + 10}) {
		SCOPED_TRACE(jobs);
		std::vector<int> ran;
		auto timer = make_deadline_timer(loop, "due", QARN_FFL);
		timer->async_wait_after(0, [&ran](const ret_t &) { ran.push_back(-1); });
		for (int i = 0; i < jobs; ++i)
			ASSERT_FALSE(loop.post([&ran, i] { ran.push_back(i); }, QARN_FFL));
		ASSERT_TRUE(test::run_until(loop, [&] { return ran.size() == static_cast<size_t>(jobs) + 1; }));
		const auto fired_at = std::find(ran.begin(), ran.end(), -1) - ran.begin();
		EXPECT_EQ(fired_at, std::min(jobs, qarn_select::JOBS_BEFORE_TIMER));
	}
}

TEST_F(TimerTest, TimersFireInTheOrderOfTheirExpiries)
{
	std::vector<std::string> fired;
	std::vector<std::shared_ptr<qarn_deadline_timer>> timers;
	for (auto [name, delay_ms] : {std::pair{"c", 60}, {"a", 20}, {"b", 40}}) {
		auto timer = make_deadline_timer(loop, name, QARN_FFL);
		timer->async_wait_after(delay_ms * NS_PER_MS,
					[&fired, name = std::string(name)](const ret_t &) { fired.push_back(name); });
		timers.push_back(timer);
	}
	EXPECT_EQ(loop.get_timers().size(), 3u);
	EXPECT_TRUE(test::run_until(loop, [&] { return fired.size() == 3; }));
	EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TimerTest, ReArmingReplacesTheHandlerAndDropsTheFirstUncalled)
{
	handler_probe first;
	handler_probe second;
	auto timer = make_deadline_timer(loop, "rearm", QARN_FFL);
	timer->async_wait_after(5 * NS_PER_MS, first.make());
	timer->async_wait_after(30 * NS_PER_MS, second.make());
	EXPECT_TRUE(first.all_destroyed());
	EXPECT_TRUE(test::run_until(loop, [&] { return second.calls > 0; }));
	EXPECT_EQ(first.calls, 0);
	EXPECT_EQ(second.calls, 1);
}

// Two armings for the same moment: the loop's queue holds the timer once,
// so it stays attached while armed and fires once, with the later handler.
TEST_F(TimerTest, ReArmingForTheSameMomentKeepsOneWaitThatFiresOnce)
{
	handler_probe first;
	handler_probe second;
	auto timer = make_deadline_timer(loop, "twice", QARN_FFL);
	const time_t_clock::time_point at = time_t_clock::after(5 * NS_PER_MS);
	timer->async_wait(at, first.make());
	timer->async_wait(at, second.make());
	EXPECT_EQ(loop.get_timers().count(timer.get()), 1u);
	EXPECT_TRUE(test::run_until(loop, [&] { return second.calls > 0; }));
	EXPECT_FALSE(loop.run_for(20 * NS_PER_MS));
	EXPECT_EQ(first.calls, 0);
	EXPECT_EQ(second.calls, 1);
	EXPECT_TRUE(loop.get_timers().empty());
}

TEST_F(TimerTest, CancelDropsTheHandlerUncalledAndDetaches)
{
	test::captured_log logs;
	handler_probe probe;
	auto timer = make_deadline_timer(loop, "cancelled", QARN_FFL);
	timer->async_wait_after(20 * NS_PER_MS, probe.make());
	timer->cancel();
	EXPECT_TRUE(probe.all_destroyed());
	EXPECT_TRUE(loop.get_timers().empty());
	ASSERT_EQ(test::count_containing(logs, "Timer 'cancelled ("), 1u);
	EXPECT_NE(test::first_containing(logs, "Timer 'cancelled (").find("' was canceled"), std::string::npos);
	EXPECT_FALSE(loop.run_for(60 * NS_PER_MS));
	EXPECT_FALSE(loop.run_for(60 * NS_PER_MS));
	EXPECT_EQ(probe.calls, 0);

	// Cancelling an unarmed timer changes nothing and logs nothing.
	logs.clear();
	timer->cancel();
	EXPECT_EQ(test::count_containing(logs, "was canceled"), 0u);
}

TEST_F(TimerTest, IntervalTimerRepeatsUntilItsHandlerCancelsIt)
{
	std::shared_ptr<qarn_interval_timer> timer = qarn_interval_timer::create(loop, "tick", QARN_FFL);
	int calls = 0;
	timer->async_wait_interval(5 * NS_PER_MS, [&](const ret_t &r) {
		EXPECT_FALSE(r);
		if (++calls == 3)
			timer->cancel();
	});
	EXPECT_TRUE(test::run_until(loop, [&] { return calls == 3 && loop.is_empty(); }));
	EXPECT_FALSE(loop.run_for(30 * NS_PER_MS));
	EXPECT_EQ(calls, 3);
	EXPECT_EQ(timer->get_interval(), 0);
	EXPECT_FALSE(timer->is_attached());
}

TEST_F(TimerTest, IntervalTimerJson)
{
	auto timer = qarn_interval_timer::create(loop, "json", QARN_FFL);
	timer->async_wait_interval(2 * NS_PER_SEC, [](const ret_t &) {});
	json_ptr obj = timer->to_json();
	const std::string text = json_text(obj);
	EXPECT_NE(text.find(R"("name":"json")"), std::string::npos);
	EXPECT_NE(text.find(R"("is_attached":true)"), std::string::npos);
	EXPECT_NE(text.find(R"("interval":"2.0000 seconds")"), std::string::npos);
	json_ptr loop_json = loop.to_json();
	EXPECT_NE(json_text(loop_json).find(R"("timer_count":1)"), std::string::npos);
	timer->cancel();
}

TEST_F(TimerTest, AnArmedTimerLivesOnAfterItsOwnerLetsGo)
{
	handler_probe probe;
	make_deadline_timer(loop, "orphan", QARN_FFL)->async_wait_after(5 * NS_PER_MS, probe.make());
	EXPECT_TRUE(test::run_until(loop, [&] { return probe.calls > 0; }));
	EXPECT_EQ(probe.codes, (std::vector<ret_code_t>{T_OK}));
	EXPECT_TRUE(loop.is_empty());
}

TEST(TimerShutdown, ATimerDestroyedWithItsHandlerPendingReportsShuttingDown)
{
	handler_probe deadline_probe;
	handler_probe interval_probe;
	{
		qarn_select loop;
		loop.init();
		make_deadline_timer(loop, "pending", QARN_FFL)
			->async_wait_after(60 * NS_PER_SEC, deadline_probe.make());
		qarn_interval_timer::create(loop, "pending_interval", QARN_FFL)
			->async_wait_interval(60 * NS_PER_SEC, interval_probe.make());
		loop.dispose();
	}
	EXPECT_EQ(deadline_probe.codes, (std::vector<ret_code_t>{FAIL_SHUTTING_DOWN}));
	EXPECT_EQ(interval_probe.codes, (std::vector<ret_code_t>{FAIL_SHUTTING_DOWN}));
}

// An idle loop wakes once, at its timer's expiry: every early look costs
// the device's small core a wake-up (formerly one a second early, then one
// every 10 ms).
TEST(TimerWaitTraits, SleepsUntilTheExpiry)
{
	using d = time_t_clock::duration;
	const struct {
		int64_t remaining;
		int64_t sleep;
	} cases[] = {
		{3 * NS_PER_SEC, 3 * NS_PER_SEC},
		{NS_PER_SEC + 1, NS_PER_SEC + 1},
		{NS_PER_SEC, NS_PER_SEC},
		{1, 1},
		{0, 0},
		{-NS_PER_SEC, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(time_t_wait_traits::to_wait_duration(d(c.remaining)).count(), c.sleep)
			<< c.remaining;
}

TEST(TimerClock, DeadlinesSaturateInsteadOfOverflowing)
{
	EXPECT_EQ(time_t_clock::after(std::numeric_limits<int64_t>::max()).time_since_epoch().count(),
		  std::numeric_limits<int64_t>::max());
	EXPECT_EQ(time_t_clock::after(std::numeric_limits<int64_t>::max() - 1).time_since_epoch().count(),
		  std::numeric_limits<int64_t>::max());
}

TEST(TimerHeldClocks, AnIntervalFiresOncePerPeriodTheHostMovesTheClocksAndTheLoopCountsItsWork)
{
	// Held clocks cannot be let go of in this process without a jump.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto child = [] {
		int failures = 0;
		qarn_select loop;
		loop.init();
		hold_clocks();
		const time_point_ns start = steady_now();
		// Each expiry moves the clocks one period on, as a host does after
		// a tick: the next period is due at once, and its wait, begun in
		// real time, hears of the move.
		int fired = 0;
		auto timer = qarn_interval_timer::create(loop, "held", QARN_FFL);
		timer->async_wait_interval(10 * NS_PER_MS, [&](const ret_t &) {
			if (++fired == 5)
				timer->cancel();
			else
				advance_clocks(10 * NS_PER_MS);
		});
		advance_clocks(10 * NS_PER_MS);
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (fired < 5 && std::chrono::steady_clock::now() < give_up)
			(void)loop.run_for(100 * NS_PER_MS);
		// Each check sets its own bit of the exit code, which names it.
		failures |= (fired != 5) << 0;
		failures |= (steady_now() != start + 50 * NS_PER_MS) << 1;
		// The cancelled timer's last handler may still wait on the loop.
		while (held_clock_work_count() != 0 && std::chrono::steady_clock::now() < give_up)
			(void)loop.run_for(10 * NS_PER_MS);
		failures |= (held_clock_work_count() != 0) << 2;

		// A disk operation counts until the handler it posts has run.
		std::atomic<bool> release{false};
		bool handled = false;
		loop.get_diskio().enqueue(
			[&] {
				while (!release.load())
					std::this_thread::yield();
				return ret_t{};
			},
			QARN_FFL, [&](const ret_t &) { handled = true; });
		failures |= (held_clock_work_count() != 1) << 3;
		release.store(true);
		while (!handled && std::chrono::steady_clock::now() < give_up)
			(void)loop.run_for(100 * NS_PER_MS);
		failures |= (!handled) << 4;
		// The disk thread lets go of its job just after posting the handler,
		// so the count may lag the handler, never lead it.
		while (held_clock_work_count() != 0 && std::chrono::steady_clock::now() < give_up)
			(void)loop.run_for(NS_PER_MS);
		failures |= (held_clock_work_count() != 0) << 5;
		loop.dispose();
		std::exit(failures);
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A loop sleeps until its earliest expiry in real time; a test that moves
// the clocks (held or not) past it must not wait out that sleep.
TEST(TimerMovedClocks, ALoopAsleepUntilAFarExpiryWakesWhenTheClocksPassIt)
{
	// Moved clocks stay moved for the rest of the process.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto child = [] {
		int failures = 0;
		qarn_select loop;
		std::atomic<bool> fired{false};
		std::atomic<bool> stop{false};
		std::atomic<bool> armed{false};
		std::thread runner([&] {
			loop.init();
			auto timer = make_deadline_timer(loop, "far", QARN_FFL);
			timer->async_wait_after(3600 * NS_PER_SEC, [&](const ret_t &r) { fired.store(r == nullptr); });
			armed.store(true);
			while (!fired.load() && !stop.load())
				(void)loop.run_for(7200 * NS_PER_SEC);
			timer->cancel();
			loop.dispose();
		});
		while (!armed.load())
			std::this_thread::yield();
		// Most likely asleep by now; a loop not yet asleep finds the timer
		// due as it goes to sleep.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		advance_clocks(3600 * NS_PER_SEC);
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!fired.load() && std::chrono::steady_clock::now() < give_up)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		failures |= (!fired.load()) << 0;
		stop.store(true);
		(void)loop.post([] {}, QARN_FFL);
		runner.join();
		std::exit(failures);
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(TimerHeldClocks, AMoveWakesOnlyTheLoopsWithATimerDueAndCountsItsHandler)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto child = [] {
		int failures = 0;
		qarn_select quiet;
		qarn_select due;
		quiet.init();
		due.init();
		hold_clocks();
		int fired = 0;
		auto far = make_deadline_timer(quiet, "far", QARN_FFL);
		far->async_wait_after(10 * NS_PER_SEC, [&](const ret_t &) { ++fired; });
		auto near = make_deadline_timer(due, "near", QARN_FFL);
		near->async_wait_after(10 * NS_PER_MS, [&](const ret_t &) {
			// The handler itself is work of the moment.
			failures |= (held_clock_work_count() < 1) << 0;
			++fired;
		});
		advance_clocks(5 * NS_PER_MS);
		failures |= (held_clock_work_count() != 0) << 1;
		advance_clocks(5 * NS_PER_MS);
		// One wake, for the loop whose timer is due; none for the other.
		failures |= (held_clock_work_count() != 1) << 2;
		quiet.poll();
		failures |= (fired != 0) << 3;
		due.poll();
		failures |= (fired != 1) << 4;
		failures |= (held_clock_work_count() != 0) << 5;
		failures |= (!quiet.get_timers().contains(far.get())) << 6;
		quiet.dispose();
		due.dispose();
		std::exit(failures);
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(TimerDeath, MissingExpiryOrHandlerPanics)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			qarn_select loop;
			make_deadline_timer(loop, "t", QARN_FFL)
				->async_wait(time_t_clock::time_point{}, [](const ret_t &) {});
		},
		"unspecified expire time when calling qarn_deadline_timer::async_wait");
	EXPECT_DEATH(
		{
			qarn_select loop;
			qarn_interval_timer::create(loop, "t", QARN_FFL)
				->async_wait_interval(NS_PER_SEC, timer_handler{});
		},
		"unspecified handler calling qarn_interval_timer::async_wait");
}

} // namespace
} // namespace qarn
