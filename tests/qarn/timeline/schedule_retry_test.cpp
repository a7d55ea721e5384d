#include "qarn/timeline/schedule_retry.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qarn;

TEST(ScheduleRetry, EachWaitDoublesUpToThePeriodAndOnlyChangesOfStateAreNews)
{
	struct row {
		bool found;
		bool offline;
		duration_ns delay;
		bool news;
	};
	const std::vector<row> rows{
		{false, true, 5 * NS_PER_SEC, true},  {false, true, 10 * NS_PER_SEC, false},
		{false, true, 20 * NS_PER_SEC, false}, {false, true, 40 * NS_PER_SEC, false},
		{false, true, 60 * NS_PER_SEC, false}, {false, true, 60 * NS_PER_SEC, false},
		// The network comes back, still nothing: news, the wait goes on.
		{false, false, 60 * NS_PER_SEC, true}, {true, false, 0, true},
		// Found again and again: nothing new; a new spell starts afresh.
		{true, false, 0, false},	       {false, false, 5 * NS_PER_SEC, true},
	};
	qarn_schedule_retry retry;
	EXPECT_FALSE(retry.is_waiting());
	for (size_t i = 0; i < rows.size(); ++i) {
		SCOPED_TRACE(i);
		const row &r = rows[i];
		if (r.found) {
			retry.on_found();
			EXPECT_FALSE(retry.is_waiting());
		} else {
			EXPECT_EQ(retry.on_nothing_found(r.offline), r.delay);
			EXPECT_TRUE(retry.is_waiting());
		}
		EXPECT_EQ(retry.state_changed(), r.news);
	}
}
