#include "qarn/util/key_filter.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace qarn;

// A filter that forgot a key would make the shuffle and the blocked check
// take a track for one never seen: every added key must be held.
TEST(KeyFilter, HoldsEveryAddedKeyAndFewOthers)
{
	key_filter filter;
	// Hash-like keys and the small, close ones that tests use.
	uint32_t x = 2166136261u;
	for (uint32_t i = 0; i < 1000; ++i) {
		x = (x ^ i) * 16777619u;
		filter.add(x);
		filter.add(i + 1);
	}
	x = 2166136261u;
	for (uint32_t i = 0; i < 1000; ++i) {
		x = (x ^ i) * 16777619u;
		EXPECT_TRUE(filter.may_hold(x)) << x;
		EXPECT_TRUE(filter.may_hold(i + 1)) << i + 1;
	}
	int others = 0;
	for (uint32_t k = 1'000'000; k < 1'010'000; ++k)
		others += filter.may_hold(k * 2654435761u) ? 1 : 0;
	// 2,000 keys in 16,384 buckets set about 12 % of them.
	EXPECT_LT(others, 2000);
	EXPECT_FALSE(key_filter{}.may_hold(0));
}
