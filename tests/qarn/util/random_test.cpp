/*
 * Checks the Mersenne Twister functions, and the random source built on them, against
 * std::mt19937, which serves as an independent reference. Most tests seed both sides alike and
 * draw in step, so one draw too many or too few shifts all later comparisons. Range tests
 * recompute the expected value from the raw reference draw and read the log for complaints about
 * the bounds. Where the seed comes from the clock or the instance is shared, mostly properties and
 * bounds are checked instead of fixed values.
 */
#include "qarn/util/random.h"

#include "support/captured_log.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using namespace qarn;

namespace {

mt_state_ptr seeded_state(uint32_t seed)
{
	mt_state_ptr state{mt_create()};
	mt_seed(state.get(), seed);
	return state;
}

} // namespace

TEST(MersenneTwister, PublishedCheckValue)
{
	mt_state_ptr state = seeded_state(5489);
	uint32_t value = 0;
	for (int i = 0; i < 10000; ++i)
		value = mt_next_u32(state.get());
	EXPECT_EQ(value, 4123659995u);
}

TEST(MersenneTwister, MatchesTheStandardEngineAcrossRegenerations)
{
	for (uint32_t seed : {0u, 1u, 5489u, 0xb5ad4eceu, 0xffffffffu}) {
		mt_state_ptr state = seeded_state(seed);
		std::mt19937 reference(seed);
		// Runs past three full state blocks and five words into the next, so both the regeneration
		// and the position after it must agree with the reference.
		for (int i = 0; i < 3 * MT_STATE_WORDS + 5; ++i)
			ASSERT_EQ(mt_next_u32(state.get()), reference()) << "seed " << seed << " draw " << i;
	}
}

TEST(MersenneTwister, DoublesAreDrawsScaledBy2ToMinus32)
{
	mt_state_ptr state = seeded_state(42);
	std::mt19937 reference(42);
	for (int i = 0; i < 1000; ++i) {
		const double d = mt_next_double(state.get());
		// Exact equality is right here: a 32-bit integer fits a double without rounding, and
		// scaling by a power of two changes only the exponent. The largest draw gives 4294967295 /
		// 4294967296, still below 1.
		EXPECT_EQ(d, std::ldexp(double(reference()), -32));
		EXPECT_GE(d, 0.0);
		EXPECT_LT(d, 1.0);
	}
}

TEST(MersenneTwister, NullStateIsHarmless)
{
	mt_seed(nullptr, 1);
	mt_free(nullptr);
	EXPECT_EQ(mt_next_u32(nullptr), 0u);
	EXPECT_EQ(mt_next_double(nullptr), 0.0);
	EXPECT_EQ(mt_value_at(nullptr, 3), 0u);
	EXPECT_EQ(mt_value_at_double(nullptr, 3), 0.0);
}

TEST(MersenneTwister, UnseededStateSeedsItselfFromTheClock)
{
	mt_state_ptr state{mt_create()};
	ASSERT_NE(state, nullptr);
	std::vector<uint32_t> values;
	for (int i = 0; i < 8; ++i)
		values.push_back(mt_next_u32(state.get()));
	// A null state yields 0 for each draw, so one nonzero value among eight shows that a real
	// sequence is running.
	EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](uint32_t v) { return v != 0; }));

	// The seed it chose is kept: going back to a position restarts from it.
	mt_value_at(state.get(), 0);
	// The eight draws moved the state on, so the call before this one had to go back. This one
	// asks for the same position again, and the next goes forward to 7.
	EXPECT_EQ(mt_value_at(state.get(), 0), values[0]);
	EXPECT_EQ(mt_value_at(state.get(), 7), values[7]);
}

TEST(MersenneTwister, ValueAtPosition)
{
	std::mt19937 reference(7);
	std::vector<uint32_t> expected;
	for (int i = 0; i < 700; ++i)
		expected.push_back(reference());

	// The order of the lookups matters, since one state serves them all: forward to 3, back to 1,
	// 1 again, then forward to 650. std::mt19937 holds 624 words, so index 650 lies in its second
	// block.
	mt_state_ptr state = seeded_state(7);
	EXPECT_EQ(mt_value_at(state.get(), 3), expected[3]);
	EXPECT_EQ(mt_value_at(state.get(), 1), expected[1]) << "going back restarts the sequence";
	EXPECT_EQ(mt_value_at(state.get(), 1), expected[1]) << "the same position again";
	EXPECT_EQ(mt_value_at(state.get(), 650), expected[650]) << "across a regeneration";
	EXPECT_EQ(mt_value_at(state.get(), 0), expected[0]);
	// A negative position is answered with 0, as a null state is, and the lookup after it still
	// finds its value.
	EXPECT_EQ(mt_value_at(state.get(), -1), 0u);
	EXPECT_EQ(mt_value_at_double(state.get(), 5), std::ldexp(double(expected[5]), -32));
}

TEST(QarnRandom, SameSeedSameSequence)
{
	qarn_random a(1234), b(1234);
	std::vector<uint32_t> first;
	for (int i = 0; i < 100; ++i) {
		first.push_back(a.next_uint32());
		EXPECT_EQ(first.back(), b.next_uint32());
	}
	EXPECT_EQ(a.next_double(), b.next_double());

	// By now a has made 101 draws, so getting first[0] again shows that seed() resets the position
	// as well as the stored seed.
	a.seed(1234);
	EXPECT_EQ(a.get_seed(), 1234u);
	EXPECT_EQ(a.next_uint32(), first[0]) << "reseeding restarts the sequence";
	a.seed(1234 ^ 0xb);
	EXPECT_EQ(a.get_seed(), 1234u ^ 0xbu);
	EXPECT_EQ(a.next_uint32(), std::mt19937(1234 ^ 0xb)());
}

TEST(QarnRandom, ClockSeedIsTheTimeModulo2To32Minus1)
{
	// The modulo is taken in 64 bits before narrowing. Its result is at most 0xfffffffe, so the
	// cast to uint32_t loses nothing.
	const uint32_t before = uint32_t(qarn_now() % int64_t{0xffffffff});
	qarn_random random;
	const uint32_t after = uint32_t(qarn_now() % int64_t{0xffffffff});
	// The remainder starts again at 0 about every 4.29 s. Once it has wrapped between the two
	// readings, before and after no longer enclose the seed.
	if (after < before)
		GTEST_SKIP() << "the clock crossed a multiple of 2^32 - 1 ns during the test";
	EXPECT_GE(random.get_seed(), before);
	EXPECT_LE(random.get_seed(), after);
	EXPECT_EQ(random.next_uint32(), std::mt19937(random.get_seed())());
}

TEST(QarnRandom, Uint32Ranges)
{
	// low and high are the bounds in ascending order, whichever way min and max are given; errors
	// is the number of error records one call causes.
	struct range_case {
		uint32_t min, max, low, high;
		size_t errors;
	};
	const range_case cases[] = {
		{5, 10, 5, 10, 0},
		{10, 5, 5, 10, 1},
		{7, 7, 7, 7, 0},
		{0, 0xffffffffu, 0, 0xffffffffu, 0},
	};
	for (const range_case &c : cases) {
		test::captured_log log;
		qarn_random random(99);
		std::mt19937 reference(99);
		for (int i = 0; i < 200; ++i) {
			const uint32_t raw = reference();
			// Both ends are included, so 5..10 has span 6 and a raw draw of 20 gives 5 + 20 % 6 =
			// 7. For the full range the span wraps to 0; the raw draw is then used as it is, which
			// also avoids a division by zero.
			const uint32_t span = c.high - c.low + 1;
			const uint32_t expected = span == 0 ? raw : c.low + raw % span;
			ASSERT_EQ(random.get_uint32(c.min, c.max), expected) << c.min << ".." << c.max;
		}
		// Past its bound the site's records are only counted.
		EXPECT_EQ(log.texts(LOG_CORVO, log_severity::ERROR).size(),
			  std::min<size_t>(200 * c.errors, log_site_bound::MAX_RECORDS));
	}

	test::captured_log log;
	qarn_random random(1);
	random.get_uint32(10, 5);
	EXPECT_EQ(log.texts(LOG_CORVO, log_severity::ERROR),
		  std::vector<std::string>{
			  "Requested a random value with reversed min (10) and max (5) values. Switching them"});
}

TEST(QarnRandom, DoubleRanges)
{
	{
		test::captured_log log;
		qarn_random random(3);
		// Equal double bounds return that bound with a warning, while the integer range 7..7 above
		// logs no error.
		EXPECT_EQ(random.get_double(3.0, 3.0), 3.0);
		EXPECT_EQ(log.texts(LOG_CORVO, log_severity::WARN),
			  std::vector<std::string>{
				  "Requested a random value with the same value on min and max: 3.000000"});
	}
	{
		test::captured_log log;
		qarn_random random(3);
		const double reference = std::ldexp(double(std::mt19937(3)()), -32);
		const double value = random.get_double(2.0, 1.0);
		// The width is 2 - 1 = 1 and the lower bound 1, so a draw of 0.25 would give 1.25.
		// std::fma rounds once, and the exact comparison relies on that.
		EXPECT_EQ(value, std::fma(1.0, reference, 1.0));
		EXPECT_GE(value, 1.0);
		EXPECT_LE(value, 2.0);
		EXPECT_EQ(log.texts(LOG_CORVO, log_severity::WARN),
			  std::vector<std::string>{
				  "Requested a random value with reversed min (2.000000) and max (1.000000) values. Switching them"});
	}
	qarn_random random(4);
	for (int i = 0; i < 1000; ++i) {
		const double value = random.get_double(-5.0, 5.0);
		ASSERT_GE(value, -5.0);
		ASSERT_LT(value, 5.0);
	}
}

TEST(RandomGetDouble, MapsTheUnitRange)
{
	EXPECT_EQ(get_double(0.0, 10.0, 1.0), 10.0);
	EXPECT_EQ(get_double(0.0, 10.0, 0.0), 0.0);
	EXPECT_EQ(get_double(-4.0, 4.0, 0.5), 0.0);
}

TEST(RandomGetDoubleDeathTest, ValueOutsideTheUnitRangePanics)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// NaN compares false with everything, so a check that only looks for values below 0 or above 1
	// would let it through.
	for (double bad : {1.5, -0.25, std::numeric_limits<double>::quiet_NaN()})
		EXPECT_DEATH(get_double(0.0, 10.0, bad), "is not within the range 0.0 - 1.0") << bad;
}

TEST(QarnRandom, SharedBetweenThreadsLosesNoDraw)
{
	constexpr int threads = 4;
	constexpr int draws = 5000;
	qarn_random random(2024);
	// The outer vector gets its full size before the threads start, and each thread appends only
	// to its own element, so only the random source is shared.
	std::vector<std::vector<uint32_t>> drawn(threads);
	{
		// Leaving this scope joins the jthreads, so drawn is complete before it is read.
		std::vector<std::jthread> workers;
		for (int t = 0; t < threads; ++t)
			workers.emplace_back([&, t] {
				for (int i = 0; i < draws; ++i)
					drawn[t].push_back(random.next_uint32());
			});
	}
	std::vector<uint32_t> all;
	for (const auto &chunk : drawn)
		all.insert(all.end(), chunk.begin(), chunk.end());
	std::vector<uint32_t> expected(threads * draws);
	std::mt19937 reference(2024);
	for (uint32_t &v : expected)
		v = reference();
	// Which thread gets which draw is not fixed, so both sides are sorted. A lost or doubled draw
	// still makes them differ.
	std::sort(all.begin(), all.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(all, expected);
}

TEST(QarnRandom, ProcessWideInstance)
{
	qarn_random &a = global_random();
	EXPECT_EQ(&a, &global_random());
	const uint32_t v = a.get_uint32(4, 6);
	EXPECT_GE(v, 4u);
	EXPECT_LE(v, 6u);
}

TEST(RandomDuration, StaysWithinBounds)
{
	for (int i = 0; i < 1000; ++i) {
		const qarn::duration_ns d = qarn::random_duration(2 * qarn::NS_PER_SEC, 3 * qarn::NS_PER_SEC);
		EXPECT_GE(d, 2 * qarn::NS_PER_SEC);
		EXPECT_LE(d, 3 * qarn::NS_PER_SEC);
	}
	EXPECT_EQ(qarn::random_duration(qarn::NS_PER_SEC, qarn::NS_PER_SEC), qarn::NS_PER_SEC);
}
