// Supervision of the tasks (stuck runs, the panic switch) and the status
// views of the task manager.

#include "tests/qarn/error_record.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"
#include "util/json.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qarn {
namespace {

using TaskSupervisionTest = test::task_fixture;
using TaskStatusTest = test::task_fixture;
using test::task_script;

using test::SEC;

// A set result means an error, so the EXPECT_FALSE checks here demand success. Both tasks stay
// running because their promises are left pending, and only the clock and the promises change
// after that. The ten-minute limit is exclusive, and one error record serves all stuck tasks: it
// names each of them and is resolved only when the last run ends.
TEST_F(TaskSupervisionTest, RunsOlderThanTenMinutesAreAStuckTaskError)
{
	task_script first;
	task_script second;
	first.leave_pending = true;
	second.leave_pending = true;
	auto a = add_task("test::a", first, 60 * SEC, 10 * SEC);
	auto b = add_task("test::b", second, 60 * SEC, 10 * SEC);
	// A new task first falls due one interval after it is added, here 60 seconds, so the clock
	// moves that far before both are executed by hand.
	clock.advance(60 * SEC);
	ASSERT_FALSE(tm->execute_task(*a, clock.wall));
	ASSERT_FALSE(tm->execute_task(*b, clock.wall));
	// Drains first and looks the record up again on each call, so every expectation sees the state
	// left by the latest check.
	const auto stuck = [&] {
		drain();
		return test::error_record(*errors, DEVICE_ERROR_STUCK_TASK);
	};

	// Exactly 600 seconds after the start is still within the limit.
	clock.advance(600 * SEC);
	EXPECT_FALSE(tm->check_task_status(clock.wall));
	EXPECT_TRUE(stuck().resolved);

	// One second more makes 601 seconds, and 601 / 60 = 10.016667 is the figure in the text. Both
	// runs began at the same clock time, so they show the same number.
	clock.advance(SEC);
	EXPECT_FALSE(tm->check_task_status(clock.wall));
	EXPECT_FALSE(stuck().resolved);
	EXPECT_EQ(stuck().info, "Task 'test::a' has been running for 10.016667 minutes, "
				"Task 'test::b' has been running for 10.016667 minutes");
	// The status reports the time handed to the latest check.
	EXPECT_EQ(json_get_string(tm->get_json().get(), "last_lap_time"), format_time_utc(clock.wall));

	// The clock stands still here, so the text for test::b keeps its figure and only test::a drops
	// out.
	first.pending->resolve(nullptr);
	EXPECT_FALSE(tm->check_task_status(clock.wall));
	EXPECT_EQ(stuck().info, "Task 'test::b' has been running for 10.016667 minutes");
	second.pending->resolve(nullptr);
	EXPECT_FALSE(tm->check_task_status(clock.wall));
	EXPECT_TRUE(stuck().resolved);

	// The minute's check that finds nothing stuck is no error.
	test::captured_log logs;
	// The log capture was set up after the record was resolved, so messages from the stuck phase
	// above don't count against these three checks.
	for (int minute = 0; minute < 3; ++minute) {
		clock.advance(60 * SEC);
		EXPECT_FALSE(tm->check_task_status(clock.wall));
	}
	drain();
	EXPECT_TRUE(logs.texts(LOG_CORVO, log_severity::ERROR).empty());
	EXPECT_EQ(test::count_containing(logs, "T_OK"), 0u);
}

// Moving a task that is still running also moves the time its run is measured from. The new time
// is 300 seconds ahead, so after 800 seconds the run counts as 500 seconds old and is fine; 200
// more make it 700, past the limit of 600. Measured from the real start, the first check would
// already have raised the error.
TEST_F(TaskSupervisionTest, ARunMovedIntoTheFutureCountsFromItsNewTime)
{
	task_script script;
	script.leave_pending = true;
	auto task = add_task("test::moved", script, 60 * SEC, 10 * SEC);
	run_due(*task);
	EXPECT_FALSE(tm->run_in("test::moved", 300 * SEC, QARN_FFL));
	clock.advance(800 * SEC);
	EXPECT_FALSE(tm->check_task_status(clock.wall));
	drain();
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_STUCK_TASK));
	clock.advance(200 * SEC);
	EXPECT_FALSE(tm->check_task_status(clock.wall));
	drain();
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_STUCK_TASK));
	// Settles the promise so that no run is left open when the test is torn down.
	script.pending->resolve(nullptr);
}

// Uses a second application that is made but not started, apart from the fixture's own. The check
// reports success, and the empty last_lap_time shows that it returned before noting a lap.
TEST_F(TaskSupervisionTest, ACheckBeforeTheApplicationHasStartedDoesNothing)
{
	auto idle = make_app(test::framework_table());
	auto *manager = idle->find<qarn_task_manager>();
	ASSERT_NE(manager, nullptr);
	EXPECT_FALSE(manager->check_task_status(clock.wall));
	EXPECT_EQ(json_get_string(manager->get_json().get(), "last_lap_time"), "");
}

// Turns the panic switch on through the fixture's prepare hook, after the base has done its own
// preparation.
class TaskPanicSwitchTest : public test::task_fixture {
protected:
	void prepare(qarn_application &a) override
	{
		task_fixture::prepare(a);
		a.get_config().set_bool(config_level::ARGUMENT, true, "trigger_panic", "qarn_loop", nullptr);
	}
};

// Twenty seconds after the first check the process still lives; at 21 seconds the check ends it,
// so this limit is exclusive too.
TEST_F(TaskPanicSwitchTest, TheSwitchEndsTheProcessAtTheSecondCheck)
{
	// The threadsafe style starts the test binary anew for the child and runs this test up to the
	// death statement. A plain fork would copy only the calling thread, which doesn't suit an
	// application with threads of its own.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_FALSE(tm->check_task_status(clock.wall));
	clock.advance(20 * SEC);
	EXPECT_FALSE(tm->check_task_status(clock.wall));
	// The block runs in the child process, so its step of the clock isn't seen by the parent.
	EXPECT_DEATH(
		{
			clock.advance(SEC);
			EXPECT_FALSE(tm->check_task_status(clock.wall));
		},
		"Explicitly trigger panic after 20 seconds of looping from the qarn config - trigger_panic.qarn_loop");
}

// Builds the markup expected for one button. The name goes in as given, so a caller with special
// characters must pass it already escaped. The form's id joins action and name, as in
// "task_test::never", which keeps the two buttons of a task apart when the script posts a form by
// its id.
std::string form(const std::string &action, const std::string &name, const std::string &label)
{
	const std::string id = action + "_" + name;
	return "<form id='" + id + "'><input type='hidden' name='action' value='" + action +
	       "'><input type='hidden' name='task_name' value='" + name +
	       "'><input type='submit' class='button small' value='" + label +
	       "' onclick='return AJAXPostCMD(this.form.id);'></form>";
}

// The eighth heading is empty: that column holds the buttons.
const std::string table_head =
	"<table class='table task_table'><thead><tr><th>Name</th><th>Running</th><th>Promise</th><th>Error</th>"
	"<th>Backoff</th><th>Last run</th><th>Next run</th><th></th></tr></thead><tbody>";

TEST_F(TaskStatusTest, AnEmptyManager)
{
	std::ostringstream html;
	tm->tasks_to_html(html);
	EXPECT_EQ(html.str(), table_head + "</tbody></table>");
	json_ptr status = tm->get_json();
	EXPECT_EQ(json_object_array_length(json_get_object(status.get(), "tasks")), 0u);
	EXPECT_TRUE(json_object_is_type(json_get_object(status.get(), "select"), json_type_object));
}

TEST_F(TaskStatusTest, ATaskThatNeverRan)
{
	task_script script;
	auto task = add_task("test::never", script, 60 * SEC, 10 * SEC);
	// next_run is on the steady clock; adding the difference between wall and steady time turns it
	// into the wall time shown on the page.
	const std::string next = format_time_utc(task->next_run + clock.wall - clock.steady);
	std::ostringstream html;
	tm->tasks_to_html(html);
	EXPECT_EQ(html.str(), table_head + "<tr class=''><td>test::never</td><td>NO</td><td><pre></pre></td><td></td>"
					   "<td>0</td><td>never</td><td>" +
				      next + "<br /></td><td>" + form("task", "test::never", "run") +
				      form("task_if_failed", "test::never", "run_if_failed") + "</td></tr></tbody></table>");

	json_ptr status = tm->get_json();
	// Without a failure, error is the plain string "T_OK"; after one it is an array of objects, as
	// the next test shows. Code that reads the status must handle both.
	EXPECT_EQ(json_to_string(json_object_array_get_idx(json_get_object(status.get(), "tasks"), 0)),
		  R"({ "name": "test::never", "error": "T_OK", "seconds_since_last_run": "never", "last_run": "never", )"
		  R"("last_took_ms": 0, "last_successful_took_ms": 0, "next_run": ")" +
			  next + R"(", "seconds_until_next_run": 60.0, "is_running": false })");
}

TEST_F(TaskStatusTest, FailedIgnoredAndRunningTasks)
{
	task_script failing;
	task_script ignoring;
	task_script running;
	running.leave_pending = true;
	auto f = add_task("test::failing", failing, 60 * SEC, 10 * SEC);
	// The last argument lists the result codes this task ignores. Its timeout is still shown,
	// marked IGNORED, and the row keeps the warning class.
	auto i = add_task("test::ignoring", ignoring, 60 * SEC, 10 * SEC, 0, 0, {FAIL_TIMEOUT});
	auto r = add_task("test::running", running, 60 * SEC, 10 * SEC);
	// The message holds characters special to HTML, to show that the page escapes them while the
	// JSON keeps them raw.
	failing.results.push_back(QARN_RET(FAIL, "the <back end> & co"));
	ignoring.results.push_back(QARN_RET(FAIL_TIMEOUT, "slow"));
	run_due(*f);
	run_due(*i);
	run_due(*r);

	std::ostringstream html;
	tm->tasks_to_html(html);
	const std::string page = html.str();
	EXPECT_NE(page.find("<tr class='warning'><td>test::failing</td><td>NO</td><td><pre></pre></td><td>[0: &#x27;FAIL&#x27;"),
		  std::string::npos)
		<< page;
	// The 1 after the error is the backoff column after a single failure.
	EXPECT_NE(page.find("the &lt;back end&gt; &amp; co]</td><td>1</td><td>UTC:"), std::string::npos) << page;
	EXPECT_NE(page.find("<tr class='warning'><td>test::ignoring</td><td>NO</td><td><pre></pre></td><td>IGNORED [0: "
			    "&#x27;FAIL_TIMEOUT&#x27;"),
		  std::string::npos)
		<< page;
	EXPECT_NE(page.find("<tr class=''><td>test::running</td><td>YES</td><td><pre>"), std::string::npos) << page;
	// The test clock doesn't move during a run, hence a duration of zero.
	EXPECT_NE(page.find(" took: 0.000s<br />"), std::string::npos) << page;

	json_ptr status = tm->get_json();
	json_object *tasks = json_get_object(status.get(), "tasks");
	// The lookups by index below rely on tasks being listed in the order they were added.
	ASSERT_EQ(json_object_array_length(tasks), 3u);
	json_object *failed = json_object_array_get_idx(tasks, 0);
	EXPECT_EQ(json_get_string(failed, "name"), "test::failing");
	json_object *error = json_get_object(failed, "error");
	ASSERT_TRUE(json_object_is_type(error, json_type_array));
	EXPECT_EQ(json_get_string(json_object_array_get_idx(error, 0), "message"), "the <back end> & co");
	EXPECT_TRUE(json_get_bool(json_object_array_get_idx(tasks, 2), "is_running", false));
	running.pending->resolve(nullptr);
}

// A name can hold a collection id from the back end: escaped, and isolated
// from the text around it when a right-to-left override could reorder that.
TEST_F(TaskStatusTest, NamesAreEscapedInThePage)
{
	task_script script;
	task_script reversing;
	add_task("test::<b>'quoted'</b>", script, 60 * SEC, 10 * SEC);
	add_task("collection::fetch::\u202Eexe.gpj<'", reversing, 60 * SEC, 10 * SEC);
	std::ostringstream html;
	tm->tasks_to_html(html);
	const std::string page = html.str();
	// This search can't hit the <bdi> element, so a match could only come from the name itself.
	EXPECT_EQ(page.find("<b>"), std::string::npos);
	EXPECT_NE(page.find("<td>test::&lt;b&gt;&#x27;quoted&#x27;&lt;&#x2F;b&gt;</td>"), std::string::npos) << page;
	// The override character passes through unchanged; only the markup characters are replaced.
	const std::string escaped = "collection::fetch::\u202Eexe.gpj&lt;&#x27;";
	EXPECT_NE(page.find("<tr class=''><td><bdi>" + escaped + "</bdi></td>"), std::string::npos) << page;
	EXPECT_NE(page.find(form("task", escaped, "run")), std::string::npos) << "an attribute holds no markup: " << page;
}

} // namespace
} // namespace qarn
