#include "util/clock.h"
#include "util/clock_advance.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

using namespace qarn;

namespace {

int64_t system_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::system_clock::now().time_since_epoch())
		.count();
}

// Puts the offset back, so a failing test does not shift the clock of the
// tests after it.
struct offset_guard {
	duration_ns saved = get_clock_offset();
	~offset_guard() { set_clock_offset(saved); }
};

std::atomic<int> signals_received{0};

void count_signal(int)
{
	signals_received.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

TEST(Clock, NowIsTheSystemClockPlusTheOffset)
{
	offset_guard guard;
	set_clock_offset(0);
	int64_t before = system_ns();
	time_point_ns now = qarn_now();
	int64_t after = system_ns();
	EXPECT_LE(before, now);
	EXPECT_LE(now, after);

	const duration_ns offset = -3 * NS_PER_DAY;
	set_clock_offset(offset);
	EXPECT_EQ(get_clock_offset(), offset);
	before = system_ns();
	now = qarn_now();
	after = system_ns();
	EXPECT_LE(before + offset, now);
	EXPECT_LE(now, after + offset);
}

TEST(Clock, OffsetToMakesNowReadTheTarget)
{
	offset_guard guard;
	// The current offset plays no part in the offset to a target.
	set_clock_offset(12345 * NS_PER_SEC);
	const time_point_ns target = 1406985712 * NS_PER_SEC;
	const int64_t start = system_ns();
	set_clock_offset(clock_offset_to(target));
	const time_point_ns now = qarn_now();
	const int64_t elapsed = system_ns() - start;
	EXPECT_GE(now, target);
	EXPECT_LE(now, target + elapsed);
}

TEST(Clock, SteadyAndWallConversions)
{
	offset_guard guard;
	set_clock_offset(-7 * NS_PER_HOUR);
	EXPECT_EQ(steady_to_system_time(0), 0);
	EXPECT_EQ(system_to_steady_time(0), 0);

	// Each conversion reads both clocks once; reading them around it bounds
	// the result. A steady deadline one minute ahead falls one minute from
	// now on the corrected wall clock, and back.
	int64_t steady_before = steady_now();
	int64_t wall_before = qarn_now();
	const time_point_ns deadline = steady_before + NS_PER_MINUTE;
	const time_point_ns wall = steady_to_system_time(deadline);
	int64_t wall_after = qarn_now();
	int64_t steady_after = steady_now();
	EXPECT_GE(wall, deadline + wall_before - steady_after);
	EXPECT_LE(wall, deadline + wall_after - steady_before);

	steady_before = steady_now();
	wall_before = qarn_now();
	const time_point_ns steady = system_to_steady_time(wall);
	wall_after = qarn_now();
	steady_after = steady_now();
	EXPECT_GE(steady, wall + steady_before - wall_after);
	EXPECT_LE(steady, wall + steady_after - wall_before);
}

TEST(Clock, SecondsFromOutsideBecomeNanosecondsOnlyWhereTheyFit)
{
	const struct {
		double seconds;
		std::optional<duration_ns> ns;
	} cases[] = {
		{0.0, 0},
		{1.5, 1500000000},
		{-0.25, -250000000},
		{1700000000.0, 1700000000 * NS_PER_SEC},
		{1700000000.125, 1700000000 * NS_PER_SEC + 125000000},
		{9223372036.0, 9223372036 * NS_PER_SEC},
		{-9223372036.0, -9223372036 * NS_PER_SEC},
		{9223372036.9, std::nullopt},
		{9223372037.0, std::nullopt},
		{-9223372037.0, std::nullopt},
		{1e300, std::nullopt},
		{std::numeric_limits<double>::infinity(), std::nullopt},
		{-std::numeric_limits<double>::infinity(), std::nullopt},
		{std::numeric_limits<double>::quiet_NaN(), std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(seconds_to_ns(c.seconds), c.ns) << c.seconds;
}

TEST(Clock, SleepOfNothingReturns)
{
	for (duration_ns d : {duration_ns{0}, duration_ns{-1}, -NS_PER_SEC,
			      std::numeric_limits<duration_ns>::min()})
		qarn_sleep(d);
}

TEST(Clock, SleepLastsTheWholeDurationAcrossSignals)
{
	// The handler stays installed: a signal still in flight when the test
	// ends must not meet the default action, which ends the process.
	struct sigaction action {};
	action.sa_handler = count_signal;
	sigemptyset(&action.sa_mask);
	ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
	signals_received = 0;

	const duration_ns d = 300 * NS_PER_MS;
	std::atomic<bool> sleeping{true};
	const pthread_t sleeper = pthread_self();
	std::thread interrupter([&] {
		while (sleeping) {
			pthread_kill(sleeper, SIGUSR1);
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	});
	const int64_t start = steady_now();
	qarn_sleep(d);
	const int64_t slept = steady_now() - start;
	sleeping = false;
	interrupter.join();

	EXPECT_GT(signals_received.load(), 1);
	EXPECT_GE(slept, d);
}

TEST(ClockDeathTest, AdvancingMovesBothClocksTogetherAndNeverBack)
{
	// The steady offset cannot be put back, so the advance runs in a child
	// process that reports through its exit code.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto child = [] {
		set_clock_offset(5 * NS_PER_SEC);
		const int64_t os_steady_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
							 std::chrono::steady_clock::now().time_since_epoch())
							 .count();
		const time_point_ns steady_before = steady_now();
		const int64_t system_before = system_ns();
		const time_point_ns wall_before = qarn_now();
		advance_clocks(NS_PER_HOUR);
		advance_clocks(0);
		advance_clocks(-NS_PER_DAY);
		const time_point_ns steady_after = steady_now();
		const time_point_ns wall_after = qarn_now();
		const int64_t elapsed = system_ns() - system_before;
		const int64_t os_steady_after = std::chrono::duration_cast<std::chrono::nanoseconds>(
							std::chrono::steady_clock::now().time_since_epoch())
							.count();
		int failures = 0;
		failures += steady_after - steady_before < NS_PER_HOUR;
		failures += steady_after - steady_before > NS_PER_HOUR + (os_steady_after - os_steady_before);
		failures += wall_after - wall_before < NS_PER_HOUR;
		failures += wall_after - wall_before > NS_PER_HOUR + elapsed;
		failures += get_clock_offset() != 5 * NS_PER_SEC + NS_PER_HOUR;
		// Conversions between the two clocks see no jump.
		const time_point_ns deadline = steady_after + NS_PER_MINUTE;
		failures += std::llabs(system_to_steady_time(steady_to_system_time(deadline)) - deadline) > NS_PER_SEC;
		std::exit(failures);
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(ClockDeathTest, HeldClocksMoveOnlyWhenAdvancedAndCountTheirWork)
{
	// Held clocks and their advance cannot be undone in this process.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto child = [] {
		struct listener final : clock_move_listener {
			int moves = 0;
			void on_clocks_moved() override { ++moves; }
		} moved;
		add_clock_move_listener(&moved);
		int failures = 0;
		{
			// Not held: work is not counted and a tick is not reported;
			// an advance still tells the listeners, whose loops sleep
			// until their expiries in real time.
			const held_clock_work unheld;
			failures += held_clock_work_count() != 0;
			report_clock_tick();
			failures += last_clock_tick() != 0;
			advance_clocks(NS_PER_MS);
			failures += moved.moves != 1;
		}
		hold_clocks();
		failures += !clocks_held();
		const time_point_ns steady = steady_now();
		const time_point_ns wall = qarn_now();
		qarn_sleep(20 * NS_PER_MS);
		failures += steady_now() != steady || qarn_now() != wall;
		failures += clock_offset_to(wall + NS_PER_SEC) != get_clock_offset() + NS_PER_SEC;
		advance_clocks(10 * NS_PER_MS);
		failures += steady_now() != steady + 10 * NS_PER_MS || qarn_now() != wall + 10 * NS_PER_MS;
		failures += moved.moves != 2;
		{
			held_clock_work work;
			held_clock_work moved_work(std::move(work));
			failures += held_clock_work_count() != 1;
		}
		failures += held_clock_work_count() != 0;
		// The mover hears of the player's idleness from the thread that
		// ends it: the last work ending, or the tick reported with none left.
		struct mover final : clock_mover {
			std::atomic<int> calls{0};
			void on_player_idle() override { ++calls; }
		} idle;
		set_clock_mover(&idle);
		auto pending = std::make_unique<held_clock_work>();
		{
			const held_clock_work second;
		}
		report_clock_tick();
		failures += idle.calls.load() != 0;
		failures += last_clock_tick() != steady_now();
		std::thread ender([&pending] { pending.reset(); });
		ender.join();
		failures += idle.calls.load() != 1;
		report_clock_tick();
		failures += idle.calls.load() != 2;
		set_clock_mover(nullptr);
		report_clock_tick();
		failures += idle.calls.load() != 2;
		remove_clock_move_listener(&moved);
		advance_clocks(NS_PER_MS);
		failures += moved.moves != 2;
		// Released, they follow the system's again, from no earlier reading.
		const time_point_ns held_steady = steady_now();
		release_clocks();
		failures += clocks_held();
		qarn_sleep(NS_PER_MS);
		failures += steady_now() <= held_steady;
		std::exit(failures);
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(ClockDeathTest, HoldingNeverPutsTheSteadyClockBehindAReadingTaken)
{
	// A thread reading the clock while another holds it never sees it go
	// back: a timer armed from a reading past the held moment would wait a
	// move longer than the host expects, and the host would wait for it.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto child = [] {
		std::atomic<bool> stop{false};
		std::atomic<int> went_back{0};
		std::atomic<int64_t> readings{0};
		std::thread reader([&] {
			time_point_ns last = steady_now();
			while (!stop.load(std::memory_order_relaxed)) {
				const time_point_ns now = steady_now();
				if (now < last)
					went_back.fetch_add(1, std::memory_order_relaxed);
				last = now;
				readings.fetch_add(1);
			}
		});
		// Held until the reader has read the held clock too.
		const auto two_more_readings = [&readings] {
			const int64_t from = readings.load();
			while (readings.load() < from + 2) {
			}
		};
		for (int i = 0; i < 2000; ++i) {
			two_more_readings();
			hold_clocks();
			two_more_readings();
			release_clocks();
		}
		stop.store(true);
		reader.join();
		std::exit(std::min(went_back.load(), 100));
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
