// The records every task and every timer share: each task and each timer is
// bounded apart, so a shop's thousands write all of theirs, and only one
// that repeats itself is held.

#include "tests/qarn/task_fixture.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

#include <string>

namespace qarn {
namespace {

using TaskLogTest = test::task_fixture;
using test::SEC;

TEST_F(TaskLogTest, EachOfAThousandTasksWritesItsScheduleAndOneThatRepeatsIsHeld)
{
	constexpr int tasks = 1000;
	test::task_script script;
	for (int i = 0; i < tasks; ++i)
		add_task("collection::fetch::" + std::to_string(i), script, 3600 * SEC, 60 * SEC);
	test::captured_log logs;
	for (int i = 0; i < tasks; ++i)
		ASSERT_FALSE(tm->run_in("collection::fetch::" + std::to_string(i), 60 * SEC, QARN_FFL));
	EXPECT_EQ(test::count_containing(logs, "' scheduled to run in "), size_t{tasks});
	EXPECT_EQ(test::count_containing(logs, "Will fire 'collection::fetch::"), size_t{tasks});
	EXPECT_EQ(test::count_containing(logs, "more records"), 0u);

	for (uint32_t i = 0; i < 3 * log_site_bound::MAX_RECORDS; ++i)
		ASSERT_FALSE(tm->run_in("collection::fetch::7", 60 * SEC, QARN_FFL));
	EXPECT_EQ(test::count_containing(logs, "collection::fetch::7' scheduled to run in "),
		  size_t{log_site_bound::MAX_RECORDS});
	EXPECT_EQ(test::count_containing(logs, "Will fire 'collection::fetch::7 "), size_t{log_site_bound::MAX_RECORDS});
	tell_held_log_counts();
	EXPECT_EQ(test::count_containing(logs, "more records"), 2u) << "the task's line and its timer's";
	EXPECT_EQ(test::count_containing(logs, "' scheduled to run in "), size_t{tasks} + log_site_bound::MAX_RECORDS - 1);
}

} // namespace
} // namespace qarn
