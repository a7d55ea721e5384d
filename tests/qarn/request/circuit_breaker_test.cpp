#include "protos/module-data/module_data.pb.h"
#include "proto-util/pack.h"
#include "qarn/request/circuit_breaker.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qarn {
namespace {

// A multiple of every bucket width, so bucket edges fall on round offsets.
constexpr time_point_ns T0 = 1699992000 * NS_PER_SEC;

time_point_ns at(int64_t seconds)
{
	return T0 + seconds * NS_PER_SEC;
}

TEST(CircuitBreakerTest, ErrorsLeaveEachWindowWhenItsBucketsExpire)
{
	qarn_circuit_breaker breaker(nullptr);
	breaker.add(at(0), 2, 0);
	EXPECT_EQ(breaker.total(2), 0);
	for (int i = 0; i < 3; ++i)
		breaker.add(at(0) + i * NS_PER_MS, 2, 1);

	struct probe {
		int64_t seconds;
		int32_t kind;
		int32_t window;
		int64_t expected;
	};
	// Each probe from the state right after the three adds.
	const probe probes[] = {
		{0, 2, WINDOW_1MIN, 3},	    {59, 2, WINDOW_1MIN, 3},	  {60, 2, WINDOW_1MIN, 0},
		{30, 2, WINDOW_10MIN, 3},   {599, 2, WINDOW_10MIN, 3},	  {600, 2, WINDOW_10MIN, 0},
		{3599, 2, WINDOW_60MIN, 3}, {3600, 2, WINDOW_60MIN, 0},	  {86399, 2, WINDOW_24H, 3},
		{0, 3, WINDOW_1MIN, 0},	    {604799, 2, WINDOW_1WEEK, 3}, {0, 2, 5, 0},
		{0, 14, WINDOW_1MIN, 0},    {0, -1, WINDOW_1MIN, 0},
	};
	for (const probe &p : probes) {
		SCOPED_TRACE(testing::Message() << p.seconds << "s kind " << p.kind << " window " << p.window);
		qarn_circuit_breaker fresh(nullptr);
		for (int i = 0; i < 3; ++i)
			fresh.add(at(0) + i * NS_PER_MS, 2, 1);
		EXPECT_EQ(fresh.sum(at(p.seconds), p.kind, p.window), p.expected);
	}
	EXPECT_EQ(breaker.total(2), 3);
	EXPECT_EQ(breaker.total(3), 0);
	// Kinds outside the table are ignored, not written past it.
	breaker.add(at(0), 14, 1);
	breaker.add(at(0), -1, 1);
	EXPECT_EQ(breaker.total(14), 0);
}

TEST(CircuitBreakerTest, OldestBucketExpiresOneSecondAtATime)
{
	qarn_circuit_breaker breaker(nullptr);
	breaker.add(at(59), 1, 1);
	breaker.add(at(60), 1, 1);
	EXPECT_EQ(breaker.sum(at(60), 1, WINDOW_1MIN), 2);
	EXPECT_EQ(breaker.sum(at(118), 1, WINDOW_1MIN), 2);
	EXPECT_EQ(breaker.sum(at(119), 1, WINDOW_1MIN), 1);
	// After a long quiet spell the whole ring is stale.
	EXPECT_EQ(breaker.sum(at(100000), 1, WINDOW_1MIN), 0);
	breaker.add(at(100000), 1, 4);
	EXPECT_EQ(breaker.sum(at(100000), 1, WINDOW_1MIN), 4);
	EXPECT_EQ(breaker.total(1), 6);
}

// When a caller refused by a limit may come back: the first moment the
// window holds fewer errors than the limit, and not a moment sooner.
TEST(CircuitBreakerTest, BelowAtIsTheFirstMomentTheWindowPassesTheLimit)
{
	struct below_case {
		const char *what;
		// Errors added: {second, count}.
		std::vector<std::pair<int64_t, int64_t>> errors;
		int32_t window;
		int64_t limit;
		int64_t asked_at;
		// Seconds after T0; -1: at once (the answer is the time asked).
		int64_t expected;
	};
	const std::vector<below_case> cases{
		{"under the limit", {{0, 5}}, WINDOW_10MIN, 20, 10, -1},
		{"one bucket holds them all", {{5, 20}}, WINDOW_10MIN, 20, 100, 600},
		{"spread: the oldest two must go", {{0, 1}, {20, 1}, {40, 18}}, WINDOW_10MIN, 19, 300, 620},
		{"the latest bucket alone is over", {{0, 1}, {300, 25}}, WINDOW_10MIN, 20, 400, 900},
		{"one-minute window", {{0, 3}, {30, 3}}, WINDOW_1MIN, 6, 45, 60},
		{"asked after the window passed", {{0, 20}}, WINDOW_10MIN, 20, 700, -1},
		{"no such host kind", {{0, 20}}, WINDOW_10MIN, 20, 10, -1},
	};
	for (const below_case &c : cases) {
		SCOPED_TRACE(c.what);
		qarn_circuit_breaker breaker(nullptr);
		const int32_t kind = std::string(c.what) == "no such host kind" ? 14 : 4;
		for (const auto &[second, count] : c.errors)
			breaker.add(at(second), 4, count);
		const time_point_ns asked = at(c.asked_at) + 3 * NS_PER_MS;
		const time_point_ns passes = breaker.below_at(asked, kind, c.window, c.limit);
		EXPECT_EQ(passes, c.expected < 0 ? asked : at(c.expected));
		if (c.expected < 0 || kind != 4)
			continue;
		EXPECT_GE(breaker.sum(passes - NS_PER_SEC / 2, kind, c.window), c.limit);
		EXPECT_LT(breaker.sum(passes, kind, c.window), c.limit);
	}
}

TEST(CircuitBreakerTest, ClockGoingBackClearsNothing)
{
	qarn_circuit_breaker breaker(nullptr);
	breaker.add(at(100), 6, 2);
	EXPECT_EQ(breaker.sum(at(50), 6, WINDOW_1MIN), 2);
	breaker.add(at(50), 6, 1);
	EXPECT_EQ(breaker.sum(at(50), 6, WINDOW_1MIN), 3);
	// Moving forward again clears the later buckets as it passes them.
	EXPECT_EQ(breaker.sum(at(109), 6, WINDOW_1MIN), 1);
	EXPECT_EQ(breaker.sum(at(110), 6, WINDOW_1MIN), 0);
	EXPECT_EQ(breaker.total(6), 3);
}

TEST(CircuitBreakerTest, SavedStateKeepsTotalsAndVersionButNotRecentCounts)
{
	qarn_circuit_breaker breaker(nullptr);
	breaker.add(at(0), 4, 5);
	breaker.add(at(0), 10, 2);
	google::protobuf::Any any;
	ASSERT_FALSE(breaker.pack_data(&any));

	qarn_circuit_breaker restored(nullptr);
	ASSERT_FALSE(restored.unpack_data(any));
	EXPECT_EQ(restored.total(4), 5);
	EXPECT_EQ(restored.total(10), 2);
	for (int32_t w = 0; w < CIRCUIT_BREAKER_WINDOWS; ++w)
		EXPECT_EQ(restored.sum(at(0), 4, w), 0) << w;
	restored.add(at(1), 4, 1);
	EXPECT_EQ(restored.sum(at(1), 4, WINDOW_1MIN), 1);

	// The stored layout a file of an earlier build holds: per host kind
	// one run of buckets per window and one position per window.
	stats_module_data saved;
	ASSERT_FALSE(qarn_unpack_to(any, saved));
	ASSERT_EQ(saved.window_min_size(), CIRCUIT_BREAKER_HOST_KINDS);
	ASSERT_EQ(saved.window_max_size(), CIRCUIT_BREAKER_HOST_KINDS);
	ASSERT_EQ(saved.window_pos_size(), CIRCUIT_BREAKER_HOST_KINDS);
	for (int32_t h = 0; h < CIRCUIT_BREAKER_HOST_KINDS; ++h) {
		ASSERT_EQ(saved.window_min(h).data_size(), CIRCUIT_BREAKER_WINDOWS) << h;
		ASSERT_EQ(saved.window_max(h).data_size(), CIRCUIT_BREAKER_WINDOWS) << h;
		EXPECT_EQ(saved.window_pos(h).data_size(), CIRCUIT_BREAKER_WINDOWS) << h;
		for (int32_t w = 0; w < CIRCUIT_BREAKER_WINDOWS; ++w) {
			EXPECT_EQ(saved.window_min(h).data(w).data_size(), CIRCUIT_BREAKER_BUCKETS) << h << " " << w;
			EXPECT_EQ(saved.window_max(h).data(w).data_size(), CIRCUIT_BREAKER_BUCKETS) << h << " " << w;
		}
	}
	// Packed again after the restore, the same bytes.
	google::protobuf::Any again;
	qarn_circuit_breaker reloaded(nullptr);
	ASSERT_FALSE(reloaded.unpack_data(any));
	ASSERT_FALSE(reloaded.pack_data(&again));
	EXPECT_EQ(again.value(), any.value());

	// More counters than host kinds: the surplus is dropped.
	stats_module_data wide;
	for (int i = 0; i < 20; ++i)
		wide.add_counters(100 + i);
	wide.set_version("1.2-3-abc");
	ASSERT_FALSE(qarn_pack_from(any, wide));
	ASSERT_FALSE(restored.unpack_data(any));
	EXPECT_EQ(restored.total(13), 113);
	EXPECT_EQ(restored.get_version(), "1.2-3-abc");

	// Another message leaves everything as it was.
	upgrade_corvo_module_data other;
	other.set_available_version("9");
	ASSERT_FALSE(qarn_pack_from(any, other));
	const ret_t refused = restored.unpack_data(any);
	EXPECT_TRUE(ret_has_code(refused, FAIL_BAD_DATA));
	EXPECT_NE(ret_to_string(refused).find("failed to unpack data"), std::string::npos);
	EXPECT_EQ(restored.total(13), 113);
	EXPECT_EQ(restored.get_version(), "1.2-3-abc");

	// Counts of another build are dropped at start.
	ASSERT_FALSE(restored.qarn_init(nullptr));
	EXPECT_EQ(restored.total(13), 0);
	EXPECT_EQ(restored.get_version(), "");
}

} // namespace
} // namespace qarn
