// The device error set on its own: raising and clearing from any thread,
// the events, the range of codes, the JSON view, the session file and the
// commands; the health monitor's clearing of errors past their deadline.

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/health/monitor.h"
#include "tests/qarn/session/session_fixture.h"
#include "tests/support/protoc_decode.h"

#include <google/protobuf/any.pb.h>
#include <json-c/json_object.h>

#include <thread>

namespace qarn {
namespace {

using test::SEC;

// Raising and clearing go through posted jobs, so the tests call drain() before they read a record
// with error(), the recorded events or the JSON view. Tests that need stored state shut the
// running player down and start it again from a hand-made entry.
class ErrorSetTest : public test::session_fixture {
protected:
	void SetUp() override
	{
		session_fixture::SetUp();
		start();
	}

	// The error events as "SET 44 TEST: message".
	std::vector<std::string> error_events() const
	{
		// The type is checked before the payload is read, since get_data() is asked for the error
		// payload, which belongs to these two event types.
		std::vector<std::string> out;
		for (const qarn_event &event : events) {
			if (event.type != ERROR_SET && event.type != ERROR_CLEAR)
				continue;
			const auto &info = event.get_data<qarn_event_error_info>();
			out.push_back(std::string(event.type == ERROR_SET ? "SET " : "CLEAR ") + std::to_string(info.code) +
				      " " + info.name + ": " + info.message);
		}
		return out;
	}

	// When the report task runs next, from now on the test's clock.
	duration_ns report_due_in() { return tm->get_concrete_task(qarn_error_set::REPORT_TASK)->next_run - clock.steady; }

	json_ptr json() { return error_set->get_json(); }

	// The causes the JSON view lists; the start itself is one of them
	// (DEVICE_ERROR_RESTARTED, set by the task manager until five minutes on).
	std::vector<std::string> json_causes()
	{
		// The strings json-c returns belong to the view, so they are copied into the result while
		// the view is still held.
		std::vector<std::string> out;
		json_ptr view = json();
		for (size_t i = 0; i < json_object_array_length(view.get()); ++i)
			out.emplace_back(json_object_get_string(
				json_object_object_get(json_object_array_get_idx(view.get(), i), "cause")));
		return out;
	}
	// Returns a borrowed pointer into the view, or null when the cause is not listed. It dies with
	// the array, so look the entry up again after assigning a new view.
	json_object *view_of(json_ptr &view, const std::string &cause)
	{
		for (size_t i = 0; i < json_object_array_length(view.get()); ++i) {
			json_object *entry = json_object_array_get_idx(view.get(), i);
			if (json_object_get_string(json_object_object_get(entry, "cause")) == cause)
				return entry;
		}
		return nullptr;
	}

	// The error set's entry as the session file would hand it over, alone.
	static void restore(qarn_application &a, const google::protobuf::Any &stored)
	{
		// An ASSERT that fails in here leaves this helper, not the test that called it; the test
		// would go on with an unrestored set.
		a.get_config().set_bool(config_level::ARGUMENT, true, "fresh_session", nullptr);
		ASSERT_FALSE(a.find<qarn_error_set>()->unpack_data(stored));
	}
};

TEST_F(ErrorSetTest, ASecondSetRefreshesTheMessageOnlyAndIsAnnouncedOnce)
{
	test::captured_log logs;
	// One hour ahead, far enough that the deadline cannot pass while the test runs.
	const time_point_ns deadline = qarn_now() + 3600 * SEC;
	ASSERT_FALSE(errors->do_set_error(DEVICE_ERROR_TEST, deadline, "first"));
	// Not applied in this turn of the loop.
	EXPECT_TRUE(error(DEVICE_ERROR_TEST).resolved);
	drain();
	const qarn_error_t first = error(DEVICE_ERROR_TEST);
	EXPECT_FALSE(first.resolved);
	EXPECT_FALSE(first.reported);
	EXPECT_EQ(first.resolve_deadline, deadline);
	EXPECT_EQ(report_due_in(), 5 * SEC);

	// This overload takes no deadline, which is how the test can tell that the first one survives
	// a second set.
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_TEST, "second"));
	drain();
	const qarn_error_t second = error(DEVICE_ERROR_TEST);
	EXPECT_EQ(second.info, "second");
	EXPECT_EQ(second.occurred_at, first.occurred_at);
	EXPECT_EQ(second.resolve_deadline, deadline) << "a set error keeps its first deadline";
	// Not strictly greater, because both checks may fall on the same clock reading.
	EXPECT_GE(second.last_checked, first.last_checked);
	// The record now says "second" while the single event still says "first": a refresh changes
	// the stored message without telling the listeners.
	EXPECT_EQ(error_events(), std::vector<std::string>{"SET 44 TEST: first"});
	EXPECT_EQ(test::count_containing(logs, "Marking error DEVICE_ERROR_TEST as unresolved, Info: first"), 1u);
}

TEST_F(ErrorSetTest, ClearingAnErrorNeverSetOnlyNotesTheCheck)
{
	ASSERT_FALSE(errors->do_clear_error(DEVICE_ERROR_PAIRED, "fine"));
	drain();
	const qarn_error_t cleared = error(DEVICE_ERROR_PAIRED);
	EXPECT_TRUE(cleared.resolved);
	// Nothing ever occurred, so there is no resolution to report; compare a clear after a real
	// set, which leaves the record unreported.
	EXPECT_TRUE(cleared.reported);
	EXPECT_EQ(cleared.info, "fine");
	EXPECT_GT(cleared.last_checked, 0);
	EXPECT_EQ(cleared.occurred_at, 0);
	EXPECT_TRUE(error_events().empty());
	EXPECT_EQ(json_causes(), std::vector<std::string>{"DEVICE_ERROR_RESTARTED"});
}

TEST_F(ErrorSetTest, SetClearSetStartsANewOccurrenceOfTheSameRecord)
{
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_CLOCK_WRONG, "off"));
	drain();
	const time_point_ns first = error(DEVICE_ERROR_CLOCK_WRONG).occurred_at;
	ASSERT_FALSE(errors->do_clear_error(DEVICE_ERROR_CLOCK_WRONG, "ok"));
	drain();
	const qarn_error_t cleared = error(DEVICE_ERROR_CLOCK_WRONG);
	EXPECT_TRUE(cleared.resolved);
	EXPECT_FALSE(cleared.reported) << "the resolution is news for the back end";
	EXPECT_GT(cleared.resolved_at, 0);
	EXPECT_EQ(cleared.occurred_at, first);

	// The JSON view keeps a resolved error until the back end knows it.
	json_ptr view = json();
	json_object *entry = view_of(view, "DEVICE_ERROR_CLOCK_WRONG");
	ASSERT_NE(entry, nullptr);
	EXPECT_NE(json_object_object_get(entry, "resolved_at"), nullptr);
	EXPECT_EQ(std::string(json_object_get_string(json_object_object_get(entry, "iso8601_occurred_at"))).size(), 14u);

	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_CLOCK_WRONG, "off again"));
	drain();
	const qarn_error_t again = error(DEVICE_ERROR_CLOCK_WRONG);
	EXPECT_FALSE(again.resolved);
	EXPECT_EQ(again.resolved_at, 0);
	EXPECT_GE(again.occurred_at, first);
	EXPECT_EQ(error_events(), (std::vector<std::string>{"SET 3 CLOCK WRONG: off", "CLEAR 3 CLOCK WRONG: ok",
							    "SET 3 CLOCK WRONG: off again"}));
	// The assignment frees the first array and with it the entry found above, hence the new
	// lookups below.
	view = json();
	ASSERT_NE(view_of(view, "DEVICE_ERROR_CLOCK_WRONG"), nullptr);
	EXPECT_EQ(json_object_object_get(view_of(view, "DEVICE_ERROR_CLOCK_WRONG"), "resolved_at"), nullptr);
}

// Every code taken from a caller is checked against the records' range;
// none out of it touches a record.
TEST_F(ErrorSetTest, CodesOutsideTheTableAreRefusedWithAResult)
{
	test::captured_log logs;
	// 15 and 65 lie between accepted codes and are still refused, so a plain range check would not
	// do for set_error. The clearing loop below leaves them out, as it does 0.
	for (const int32_t code : {0, 15, 65, 76, -1, INT32_MAX, INT32_MIN}) {
		ASSERT_FALSE(errors->set_error(code, "x")) << "posting succeeds";
		drain();
		// The count matches by substring and the log spans the whole test: a 7 added after 76
		// would be counted twice.
		EXPECT_EQ(test::count_containing(logs, "Invalid error code: " + std::to_string(code)), 1u) << code;
	}
	for (const int32_t code : {76, -1, INT32_MAX, INT32_MIN}) {
		ASSERT_FALSE(errors->do_clear_error(code, "x"));
		drain();
		EXPECT_EQ(test::count_containing(logs, "Bad error code " + std::to_string(code)), 1u) << code;
		qarn_error_t out;
		// A marker value, to show that a refused read leaves the caller's record as it was.
		out.info = "untouched";
		const ret_t refused = errors->get_error(code, out);
		EXPECT_EQ(ret_code(refused), FAIL_BAD_INDEX);
		EXPECT_EQ(out.info, "untouched");
		EXPECT_FALSE(device_error_is_set(*errors, code));
	}
	// Code 0 may be cleared: it only notes the check.
	ASSERT_FALSE(errors->do_clear_error(0, "zero"));
	drain();
	EXPECT_EQ(error(0).info, "zero");
	EXPECT_TRUE(error(0).resolved);
	EXPECT_TRUE(error_events().empty());
}

TEST_F(ErrorSetTest, AnyThreadMayRaiseAndClear)
{
	// The lambda uses EXPECT because a failed ASSERT would merely return from it. It reads the
	// record while the main thread applies the changes, so reads and writes overlap.
	std::thread other([this] {
		for (int i = 0; i < 50; ++i) {
			EXPECT_FALSE(errors->set_error(DEVICE_ERROR_ENGINE_PUMP, "pump " + std::to_string(i)));
			qarn_error_t read;
			EXPECT_FALSE(errors->get_error(DEVICE_ERROR_ENGINE_PUMP, read));
		}
		EXPECT_FALSE(errors->do_clear_error(DEVICE_ERROR_ENGINE_PUMP, "done"));
	});
	// The number of rounds guarantees nothing about how many jobs get applied here; it just keeps
	// this thread busy alongside the other.
	for (int i = 0; i < 100; ++i)
		drain();
	other.join();
	// The clear may have been posted after the last round above, so one more drain follows the
	// join. The clear was posted last, so it decides the final state.
	drain();
	EXPECT_EQ(error(DEVICE_ERROR_ENGINE_PUMP).info, "done");
	EXPECT_TRUE(error(DEVICE_ERROR_ENGINE_PUMP).resolved);
}

TEST_F(ErrorSetTest, TheSessionFileKeepsEveryRecordByName)
{
	google::protobuf::Any fresh;
	ASSERT_FALSE(error_set->pack_data(&fresh));
	error_module_data data;
	ASSERT_FALSE(qarn_unpack_to(fresh, data));
	// The count fits the codes 0 to 75 without 0, 15 and 65, which set_error refuses: 76 - 3 = 73.
	// A new device error changes it.
	ASSERT_EQ(data.errors_size(), 73);
	for (const auto &entry : data.errors()) {
		// The start itself raises this one, so it is not in the resting state of the others.
		if (entry.name() == "DEVICE_ERROR_RESTARTED")
			continue;
		EXPECT_TRUE(entry.resolved()) << entry.name();
		EXPECT_TRUE(entry.reported()) << entry.name();
	}

	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_DISKCACHE_FULL, "full"));
	drain();
	google::protobuf::Any packed;
	ASSERT_FALSE(error_set->pack_data(&packed));
	const std::string text = test::protoc_decode("qarn.error_module_data", packed.value());
	const size_t at = text.find("errors {\n  name: \"DEVICE_ERROR_DISKCACHE_FULL\"\n  occurred_at {\n    seconds: ");
	ASSERT_NE(at, std::string::npos) << text;
	// Cuts out this one entry, so that flags of its neighbours cannot match below. The brace
	// closing the nested occurred_at is indented, so the first "\n}\n" is the end of the entry.
	const std::string stored_full = text.substr(at, text.find("\n}\n", at) - at);
	EXPECT_NE(stored_full.find("  info: \"full\"\n"), std::string::npos) << stored_full;
	// Looking for the absence of "true" works whether a false flag is printed or left out of the
	// text.
	EXPECT_EQ(stored_full.find("resolved: true"), std::string::npos) << stored_full;
	EXPECT_EQ(stored_full.find("reported: true"), std::string::npos) << stored_full;

	// Into a fresh set: a record this build does not know is skipped, a
	// record's flags come back, its pending flag is dropped at start.
	ASSERT_FALSE(qarn_unpack_to(packed, data));
	auto *gone = data.add_errors();
	gone->set_name("DEVICE_ERROR_REMOVED_LONG_AGO");
	gone->set_resolved(false);
	for (auto &entry : *data.mutable_errors())
		if (entry.name() == "DEVICE_ERROR_PAIRED") {
			entry.set_remote_id("r-7");
			entry.set_pending(true);
			entry.set_reporting_disabled(true);
		}
	google::protobuf::Any stored;
	ASSERT_FALSE(qarn_pack_from(stored, data));
	quit_and_shut_down(*app);
	app.reset();
	// The entry is unpacked before the start does its own clean-up, which is why the pending flag
	// set above is gone afterwards while the other two fields remain.
	start([&](qarn_application &a) { restore(a, stored); });
	const qarn_error_t full = error(DEVICE_ERROR_DISKCACHE_FULL);
	EXPECT_FALSE(full.resolved);
	EXPECT_EQ(full.info, "full");
	const qarn_error_t paired = error(DEVICE_ERROR_PAIRED);
	EXPECT_EQ(paired.id, "r-7");
	EXPECT_TRUE(paired.reporting_disabled);
	EXPECT_FALSE(paired.pending);

	// A valid message of another module with no field set, so the type named in the Any is what
	// gives it away.
	upgrade_corvo_module_data other;
	google::protobuf::Any wrong;
	ASSERT_FALSE(qarn_pack_from(wrong, other));
	EXPECT_EQ(ret_code(error_set->unpack_data(wrong)), FAIL_BAD_DATA);
	EXPECT_EQ(error(DEVICE_ERROR_PAIRED).id, "r-7") << "a refused entry changes nothing";
}

TEST_F(ErrorSetTest, TheStartClearsTheQuitAndUpgradeRequestsOfTheLastRun)
{
	error_module_data data;
	for (const char *name :
	     {"DEVICE_ERROR_QUIT_AT_END_OF_SONG", "DEVICE_ERROR_UPGRADE_REQUEST_EXIT", "DEVICE_ERROR_UPGRADE_RESTARTING_NOW",
	      "DEVICE_ERROR_TEST"}) {
		// All four are stored as unresolved; DEVICE_ERROR_TEST is the control that shows the start
		// does not simply resolve everything.
		auto *entry = data.add_errors();
		entry->set_name(name);
		entry->set_resolved(false);
	}
	google::protobuf::Any stored;
	ASSERT_FALSE(qarn_pack_from(stored, data));
	quit_and_shut_down(*app);
	app.reset();
	start([&](qarn_application &a) { restore(a, stored); });
	for (const int32_t code :
	     {DEVICE_ERROR_QUIT_AT_END_OF_SONG, DEVICE_ERROR_UPGRADE_REQUEST_EXIT, DEVICE_ERROR_UPGRADE_RESTARTING_NOW})
		EXPECT_TRUE(error(code).resolved) << code;
	EXPECT_FALSE(error(DEVICE_ERROR_TEST).resolved);
	// Five minutes on, the start is over.
	auto done = tm->get_concrete_task(qarn_error_set::DONE_STARTING_TASK);
	ASSERT_TRUE(done);
	EXPECT_EQ(done->next_run - clock.steady, 300 * SEC);
}

TEST_F(ErrorSetTest, TheTestCommandsTakeANameAndAreNotOfferedToThePushChannel)
{
	int32_t flags = 0;
	// The first argument chooses the direction: false raises the error, true clears it.
	EXPECT_FALSE(command("trigger_given_qarn_error", {false, std::string("DEVICE_ERROR_TEST"), std::string("m")}, &flags));
	EXPECT_EQ(flags & CMD_FROM_PUSHER, 0);
	EXPECT_EQ(error(DEVICE_ERROR_TEST).info, "m");
	EXPECT_FALSE(error(DEVICE_ERROR_TEST).resolved);
	EXPECT_FALSE(command("trigger_given_qarn_error", {true, std::string("DEVICE_ERROR_TEST"), std::string("ok")}));
	EXPECT_TRUE(error(DEVICE_ERROR_TEST).resolved);

	// Names must match exactly: the short name used in events, the name for no error and a
	// trailing space are each refused.
	for (const char *name : {"TEST", "DEVICE_ERROR_NO_ERROR", "DEVICE_ERROR_TEST "}) {
		const ret_t refused = command("trigger_given_qarn_error", {false, std::string(name), std::string("m")});
		ASSERT_EQ(ret_code(refused), FAIL_PARAM) << name;
		EXPECT_EQ(refused->get_message(), std::string("unknown error code ") + name + ", please check error");
	}
	// A lone string where the flag is expected is refused as a bad parameter too.
	EXPECT_EQ(ret_code(command("trigger_given_qarn_error", {std::string("DEVICE_ERROR_TEST")})), FAIL_PARAM);

	EXPECT_FALSE(command("trigger_all_notification_errors", {false}, &flags));
	EXPECT_EQ(flags & CMD_FROM_PUSHER, 0);
	// Read last, so it also shows that neither the refused names nor
	// trigger_all_notification_errors with false added an event.
	EXPECT_EQ(error_events(), (std::vector<std::string>{"SET 44 TEST: m", "CLEAR 44 TEST: ok"}));
}

TEST_F(ErrorSetTest, TheMonitorClearsErrorsPastTheirDeadlineOnly)
{
	auto *monitor = app->find<qarn_monitor>();
	ASSERT_NE(monitor, nullptr);
	// Taken once, so that deadlines and check times share one base: at 61 s the 60 s deadline has
	// passed and the 600 s one has not.
	const time_point_ns now = qarn_now();
	ASSERT_FALSE(errors->do_set_error(DEVICE_ERROR_RATE_LIMITED_API, now + 60 * SEC, "api"));
	ASSERT_FALSE(errors->do_set_error(DEVICE_ERROR_RATE_LIMITED_CDN, now + 600 * SEC, "cdn"));
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_TEST, "never by itself"));
	drain();
	// The time is passed in, so the test needs no waiting. The result names what was cleared, but
	// the records change at the next drain.
	EXPECT_EQ(monitor->clear_due_errors(now + 61 * SEC), "DEVICE_ERROR_RATE_LIMITED_API");
	drain();
	EXPECT_TRUE(error(DEVICE_ERROR_RATE_LIMITED_API).resolved);
	EXPECT_FALSE(error(DEVICE_ERROR_RATE_LIMITED_CDN).resolved);
	// A year on, the API error is not named again because it is already resolved, and the error
	// raised without a deadline still stands.
	EXPECT_EQ(monitor->clear_due_errors(now + 3600 * SEC * 24 * 365), "DEVICE_ERROR_RATE_LIMITED_CDN");
	drain();
	EXPECT_FALSE(error(DEVICE_ERROR_TEST).resolved);
	auto task = tm->get_concrete_task(qarn_monitor::CLEAR_DUE_ERRORS_TASK);
	ASSERT_TRUE(task);
	// With this period an error can stay set for up to about a minute past its deadline.
	EXPECT_EQ(task->def.period, 60 * SEC);
}

} // namespace
} // namespace qarn
