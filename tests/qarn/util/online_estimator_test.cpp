/*
 * Checks online_estimator, which turns single reports of success or failure into an estimate that
 * does not change with each of them. A contrary report flips the estimate when enough time has
 * passed since the last report of the current state, or when enough contrary reports came in a
 * row. report_status answers with the state on the first report and when it changes, otherwise
 * with no value, while change_online_state sets the state at once. Most tests feed a table of
 * steps through run, with times given as seconds.
 */
#include "qarn/util/online_estimator.h"

#include "support/captured_log.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <optional>
#include <sstream>
#include <vector>

using namespace qarn;

namespace {

constexpr online_state ON = online_state::online;
constexpr online_state OFF = online_state::offline;
constexpr duration_ns default_threshold = 30 * NS_PER_SEC;
// Counts the repeats after the first contrary report, so it takes six reports in a row to flip by
// this rule.
constexpr int32_t default_repeats = 5;

// Log texts show only the last part of this path, as in "on_request_done place.cpp:12".
const qarn_ffl place{"src/session/place.cpp", "on_request_done", 12, nullptr};

// One report and its expected answer. An empty expected means that the caller gets nothing new to
// act on, not that the report was ignored: it may still have moved a time or a count.
struct step {
	online_state status;
	double seconds;
	std::optional<online_state> expected;
};

// Feeds the steps in order and checks every answer; returns the estimator's
// final state.
online_state run(online_estimator &estimator, const std::vector<step> &steps)
{
	for (size_t i = 0; i < steps.size(); ++i) {
		const step &s = steps[i];
		// Seconds are doubles, so for times such as 1.7e9 s the nanoseconds are rounded to a
		// multiple of 256, which is far below the gaps that the steps test.
		const auto answer = estimator.report_status(s.status, time_point_ns(s.seconds * NS_PER_SEC), place);
		EXPECT_EQ(answer, s.expected) << "step " << i << " at " << s.seconds << " s";
	}
	return estimator.get_state();
}

} // namespace

TEST(OnlineState, TextAndJsonForms)
{
	EXPECT_EQ(online_state_to_string(ON), "online");
	EXPECT_EQ(online_state_to_string(OFF), "offline");
	// A value outside the enumeration reads as offline.
	EXPECT_EQ(online_state_to_string(static_cast<online_state>(7)), "offline");

	std::ostringstream stream;
	stream << ON << ',' << static_cast<online_state>(7);
	EXPECT_EQ(stream.str(), "online,offline");

	json_ptr json = online_state_to_json(ON);
	ASSERT_TRUE(json_object_is_type(json.get(), json_type_string));
	EXPECT_STREQ(json_object_get_string(json.get()), "online");
	// The returned text belongs to the JSON object; the temporary lives until the comparison is
	// finished.
	EXPECT_STREQ(json_object_get_string(online_state_to_json(OFF).get()), "offline");
}

TEST(OnlineEstimator, FirstReportAfterConstruction)
{
	// The initial state counts as reported at time 0, so a first contrary
	// report far enough from the epoch flips at once.
	for (double seconds : {30.0, 31.5, 1.7e9}) {
		// Exactly 30 s is already enough, so the threshold is inclusive.
		online_estimator estimator(default_threshold, default_repeats, ON);
		EXPECT_EQ(run(estimator, {{OFF, seconds, OFF}}), OFF) << seconds;
	}
	// Closer to the epoch neither rule holds: the first answer is the
	// unchanged estimate.
	online_estimator early(default_threshold, default_repeats, ON);
	EXPECT_EQ(run(early, {{OFF, 29.0, ON}, {OFF, 29.5, std::nullopt}}), ON);
}

TEST(OnlineEstimator, AgreeingReportAnswersOnlyOnce)
{
	test::captured_log log;
	online_estimator estimator(default_threshold, default_repeats, ON);
	EXPECT_EQ(run(estimator, {{ON, 100, ON}, {ON, 101, std::nullopt}}), ON);
	// Two equal reports leave one record: the second agrees with the estimate, gets no answer and
	// is not logged.
	EXPECT_EQ(log.texts(LOG_ONLINE, log_severity::INFO),
		  std::vector<std::string>{"report_status status:succeeded triggered from ffl:on_request_done place.cpp:12"});

	log.clear();
	EXPECT_EQ(run(estimator, {{OFF, 102, std::nullopt}}), ON);
	EXPECT_EQ(log.texts(LOG_ONLINE, log_severity::INFO),
		  std::vector<std::string>{"report_status status:failed triggered from ffl:on_request_done place.cpp:12"});
}

TEST(OnlineEstimator, SixthSuccessInARowComesBackOnline)
{
	test::captured_log log;
	online_estimator estimator(default_threshold, default_repeats, ON);
	const double t = 1000;
	// The failure at t flips by time, measured from time 0. The successes come 1 to 6 s later, too
	// soon for the time rule, so only their number can bring the state back: five give no answer
	// and the sixth flips.
	EXPECT_EQ(run(estimator, {
					 {OFF, t, OFF},
					 {ON, t + 1, std::nullopt},
					 {ON, t + 2, std::nullopt},
					 {ON, t + 3, std::nullopt},
					 {ON, t + 4, std::nullopt},
					 {ON, t + 5, std::nullopt},
					 {ON, t + 6, ON},
				 }),
		  ON);
	const auto info = log.texts(LOG_ONLINE, log_severity::INFO);
	ASSERT_EQ(info.size(), 7u);
	EXPECT_EQ(info.front(), "Should change according to time");
	EXPECT_EQ(info.back(), "Should change according to repeats");
}

TEST(OnlineEstimator, TimeRuleMeasuresFromLastReportOfCurrentState)
{
	const double t = 1000;
	{
		test::captured_log log;
		online_estimator estimator(default_threshold, default_repeats, ON);
		EXPECT_EQ(run(estimator, {{OFF, t, OFF}, {ON, t + 30, ON}}), ON);
		EXPECT_EQ(log.texts(LOG_ONLINE, log_severity::INFO).back(), "Should change according to time");
	}
	{
		online_estimator estimator(default_threshold, default_repeats, ON);
		// One millisecond short of the threshold, and a single success is far from the repeat
		// rule.
		EXPECT_EQ(run(estimator, {{OFF, t, OFF}, {ON, t + 29.999, std::nullopt}}), OFF);
	}
	{
		// A second failure report refreshes the offline time, so the success
		// 30 s after the first failure is too early.
		online_estimator estimator(default_threshold, default_repeats, ON);
		// The last failure is at t + 10, so the success at t + 30 comes only 20 s after it.
		EXPECT_EQ(run(estimator, {{OFF, t, OFF}, {OFF, t + 10, std::nullopt}, {ON, t + 30, std::nullopt}}),
			  OFF);
	}
	{
		// The run of contrary reports does not restart the clock: the
		// second failure, 31 s after the last success, flips.
		online_estimator estimator(default_threshold, default_repeats, ON);
		EXPECT_EQ(run(estimator, {{ON, t, ON}, {OFF, t + 10, std::nullopt}, {OFF, t + 31, OFF}}), OFF);
	}
}

// Neither rule can apply: a success comes 20 s after the last failure, less than 30 s, and the
// next failure ends the run at one and moves the offline time on. This holds however long the
// alternation lasts, here 800 s.
TEST(OnlineEstimator, AlternatingReportsNeverFlip)
{
	online_estimator estimator(default_threshold, default_repeats, ON);
	std::vector<step> steps{{OFF, 1000, OFF}};
	for (int i = 1; i <= 40; ++i)
		steps.push_back({i % 2 == 1 ? ON : OFF, 1000.0 + 20 * i, std::nullopt});
	EXPECT_EQ(run(estimator, steps), OFF);
}

// A forced change skips both rules: at 6 s a report would be too early to flip. It also returns a
// state when nothing changed, where report_status would give no value.
TEST(OnlineEstimator, ForcedChange)
{
	test::captured_log log;
	online_estimator estimator(default_threshold, default_repeats, ON);
	EXPECT_EQ(estimator.change_online_state(ON, 5 * NS_PER_SEC, place), ON);
	EXPECT_EQ(estimator.change_online_state(OFF, 6 * NS_PER_SEC, place), OFF);
	EXPECT_EQ(estimator.get_state(), OFF);
	EXPECT_EQ(log.texts(LOG_ONLINE, log_severity::INFO),
		  (std::vector<std::string>{
			  "change_online_state from online:true to online:true triggered from ffl:on_request_done place.cpp:12",
			  "change_online_state from online:true to online:false triggered from ffl:on_request_done place.cpp:12",
		  }));
}

TEST(OnlineEstimator, ForcedChangeRestartsTheRun)
{
	// A long time threshold leaves the repeat rule alone in charge.
	const duration_ns long_threshold = 1000 * NS_PER_SEC;
	online_estimator estimator(long_threshold, default_repeats, ON);
	// Five failures in a row, one short of a flip; without the forced call below, the failure at
	// 106 would be the sixth.
	run(estimator, {{ON, 100, ON}, {OFF, 101, std::nullopt}, {OFF, 102, std::nullopt},
			{OFF, 103, std::nullopt}, {OFF, 104, std::nullopt}, {OFF, 105, std::nullopt}});

	// Confirming the current state with an old time resets the count; the
	// offline reports keep counting from there.
	EXPECT_EQ(estimator.change_online_state(ON, 50 * NS_PER_SEC, place), ON);
	// The count starts anew, but the last reported state is still offline, so the failure at 106
	// is already a repeat. Five reports are therefore enough, and the one at 110 flips.
	EXPECT_EQ(run(estimator, {{OFF, 106, std::nullopt}, {OFF, 107, std::nullopt}, {OFF, 108, std::nullopt},
				  {OFF, 109, std::nullopt}, {OFF, 110, OFF}}),
		  OFF);
}

// The true difference between the two times is about -1.8e19 ns, which doesn't fit in 64 bits, and
// signed overflow is undefined in C++. A report from before the last one must simply not satisfy
// the time rule.
TEST(OnlineEstimator, ExtremeTimesDoNotOverflow)
{
	online_estimator estimator(default_threshold, default_repeats, ON);
	EXPECT_EQ(estimator.report_status(ON, INT64_MAX, place), ON);
	EXPECT_EQ(estimator.report_status(OFF, INT64_MIN, place), std::nullopt);
	EXPECT_EQ(estimator.get_state(), ON);
}
