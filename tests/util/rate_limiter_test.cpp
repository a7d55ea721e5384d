#include "util/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qarn;

TEST(RateLimiter, PassesFirstThenOncePerInterval)
{
	rate_limiter limiter{10 * NS_PER_SEC};
	const struct {
		time_point_ns now;
		bool passes;
	} steps[] = {
		{5 * NS_PER_SEC, true},   // the first call, whatever the time
		{5 * NS_PER_SEC, false},
		{15 * NS_PER_SEC - 1, false},
		{15 * NS_PER_SEC, true},  // a whole interval since the last pass
		{20 * NS_PER_SEC, false}, // counted from the last pass, not the last call
		{3 * NS_PER_SEC, false},  // a clock read behind the stamp
		{60 * NS_PER_SEC, true},
	};
	for (const auto &step : steps)
		EXPECT_EQ(limiter.try_acquire(step.now), step.passes) << step.now;

	rate_limiter from_zero{NS_PER_SEC};
	EXPECT_TRUE(from_zero.try_acquire(0));
	EXPECT_FALSE(from_zero.try_acquire(NS_PER_SEC - 1));
}

TEST(RateLimiter, OfThreadsRacingForOnePassOnlyOneGetsIt)
{
	rate_limiter limiter{NS_PER_SEC};
	std::atomic<int> passed{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < 1000; ++i)
				passed += limiter.try_acquire(NS_PER_SEC + i) ? 1 : 0;
		});
	for (auto &thread : threads)
		thread.join();
	EXPECT_EQ(passed.load(), 1);
}
