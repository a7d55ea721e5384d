/*
 * Checks that a scoped timer logs once when its step outlasts the expected time, and neither logs
 * nor builds its context text otherwise.
 */
#include "qarn/slow_timer.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

TEST(SlowTimer, QuickStepsWriteNothingAndBuildNoContext)
{
	test::captured_log logs;
	bool built = false;
	{
		// The context may be a callable, so costly text is put together only for a step that is
		// reported.
		qarn_timer timer(QARN_FFL, 60 * NS_PER_SEC, [&] {
			built = true;
			return std::string("never");
		});
	}
	EXPECT_FALSE(built);
	EXPECT_TRUE(logs.records().empty());
}

TEST(SlowTimer, ASlowStepIsReportedEvenWithTheTagSwitchedOff)
{
	test::captured_log logs;
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::NOTICE)].store(0);
	{
		// Any step takes longer than a negative expectation.
		qarn_timer timer(QARN_FFL, -1, "The module:x is qarn_init too slow.");
		// An explicit report with its own limit; it stays silent, so the single record comes from
		// the destructor.
		timer.report(QARN_FFL, 60 * NS_PER_SEC, "not slow against a minute");
	}
	const auto records = logs.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].severity, log_severity::NOTICE);
	EXPECT_EQ(records[0].tags, LOG_CORVO);
	const std::string &text = records[0].text;
	EXPECT_EQ(text.rfind("Slow timer, 0.0", 0), 0u) << text;
	EXPECT_NE(text.find(" seconds, context: The module:x is qarn_init too slow., expected: -0.0000 seconds"),
		  std::string::npos)
		<< text;
}

} // namespace
} // namespace qarn
