/*
 * Drives the flags module's fetch and report tasks by hand against the loopback API host, then
 * compares the cache, the task's next run time and the requests the peer recorded. A test normally
 * goes through run_task, which moves the fake clock on by a second and runs the loop until the
 * task ends, so next_run minus clock.steady read right afterwards is the interval the task chose.
 * Fetches fill the cache and the resolve token; evaluations mark an entry applied and ask for a
 * report, which sends the mark together with that token. Events only ask for a run, so the tests
 * drain the loop before they look at asked().
 */
#include "tests/qarn/flags/flags_fixture.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/log/json_log.h"
#include "tests/support/captured_log.h"
#include "tests/support/nested_json.h"
#include "tests/support/protoc_decode.h"
#include "util/json.h"
#include "util/time.h"

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include <regex>

namespace qarn {
namespace {

using json = nlohmann::json;
// The flag the module asks for from the start, and the name under which the fixture's peer holds
// {"enabled": true}.
constexpr const char *TEST_FLAG = "corvo-test-flag";

class FlagsTest : public test::flags_fixture {
protected:
	// Uses at(), so a name without an entry throws. An empty result therefore means that the entry
	// exists but holds no value.
	qarn_flag_value cached(const std::string &name) const { return flags->get_cache().at(name).value; }

	// Goes through the printed text and back, so that the tests compare the written form (null,
	// ISO times, the shortened token) and not the fields behind it.
	json view() const { return json::parse(json_to_string(flags->get_json())); }
};

// Three fetches in a row: the first brings true into an empty entry, the second repeats it, the
// third brings false. The update count goes 1, 1, 2, so the event marks a change of value and not
// a fetch.
TEST_F(FlagsTest, FetchSendsTheDeclaredNamesWithTheUserContextAndCachesTheValues)
{
	// Recorded by start() before it pushed both tasks an hour away; asked() would already be false
	// here.
	EXPECT_TRUE(fetch_asked_at_start);
	EXPECT_FALSE(cached(TEST_FLAG));
	ASSERT_FALSE(run_task(*fetch));

	const auto requests = seen();
	ASSERT_EQ(requests.size(), 1u);
	const test::backend_request &sent = requests[0];
	EXPECT_EQ(sent.problems, std::vector<std::string>{});
	EXPECT_EQ(sent.path, "/v2");
	EXPECT_EQ(sent.header("authorization"), "Bearer tok-player");
	// Compared as text, so the order of the keys counts as well as their values. The account and
	// device are those start() gave the fake sound zone.
	EXPECT_EQ(sent.header("x-user-agent"), R"({"account":"acc-1","device":"dev-9","platform":"corvo",)"
					       R"("platformVersion":")" +
						       app->get_session()->get_corvo_build() + R"(","soundZone":"zone"})");
	// The whole body is compared, so an extra key fails the test as much as a missing one.
	EXPECT_EQ(body_of(sent), (json{{"operationName", "FetchFlags"},
				       {"query", qarn_flags_client::fetch_flags_document()},
				       {"variables", {{"flags", {TEST_FLAG}}}}}));

	EXPECT_EQ(cached(TEST_FLAG), qarn_flag_value(true));
	EXPECT_EQ(flags->get_resolve_token(), "rt-1");
	EXPECT_EQ(flag_updates, 1);
	// The next fetch a day later.
	EXPECT_EQ(fetch->next_run - clock.steady, 86400 * test::SEC);

	// The same value again fires nothing; a change fires once and leaves
	// the marks alone.
	(void)flags->do_evaluate_flag(TEST_FLAG);
	// Taken after the evaluation that set it and before the next fetches, to show that neither a
	// repeated nor a changed value moves the time of first use.
	const time_point_ns applied_at = flags->get_cache().at(TEST_FLAG).applied_at;
	ASSERT_FALSE(run_task(*fetch));
	EXPECT_EQ(flag_updates, 1);
	peer->update({{"flags", {{"values", {{TEST_FLAG, {{"enabled", false}}}}}, {"resolve_token", "rt-2"}}}});
	ASSERT_FALSE(run_task(*fetch));
	EXPECT_EQ(flag_updates, 2);
	EXPECT_EQ(cached(TEST_FLAG), qarn_flag_value(false));
	EXPECT_EQ(flags->get_resolve_token(), "rt-2");
	EXPECT_TRUE(flags->get_cache().at(TEST_FLAG).applied);
	EXPECT_EQ(flags->get_cache().at(TEST_FLAG).applied_at, applied_at);
}

// Follows one flag from unset to applied to reported. The evaluation that finds a value sets
// applied and applied_at, and the report run sends them and sets reported.
TEST_F(FlagsTest, AppliedFlagsAreReportedOnceWithTheResolveToken)
{
	// Before any value: unset, not applied, and the asked report finds
	// nothing to send.
	EXPECT_FALSE(flags->do_evaluate_flag(TEST_FLAG));
	// The clock has not moved since the evaluation, so a run asked for at once is due exactly 1 ms
	// ahead, which is what asked() compares with.
	EXPECT_TRUE(asked(*report));
	EXPECT_FALSE(flags->get_cache().at(TEST_FLAG).applied);
	ASSERT_FALSE(run_task(*report));
	EXPECT_TRUE(seen().empty());

	ASSERT_FALSE(run_task(*fetch));
	const time_point_ns before = qarn_now();
	EXPECT_EQ(flags->do_evaluate_flag(TEST_FLAG), qarn_flag_value(true));
	const time_point_ns applied_at = flags->get_cache().at(TEST_FLAG).applied_at;
	EXPECT_GE(applied_at, before);
	(void)flags->do_evaluate_flag(TEST_FLAG);
	// A later evaluation keeps the time of the first one, and that first time is what goes out as
	// applyTime.
	EXPECT_EQ(flags->get_cache().at(TEST_FLAG).applied_at, applied_at);

	ASSERT_FALSE(run_task(*report));
	const auto requests = seen();
	// The fetch is the first request and the report the second; the report run before the fetch
	// sent none.
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[1].problems, std::vector<std::string>{});
	// The user context goes with the fetch but not with the report.
	EXPECT_EQ(requests[1].header("x-user-agent"), "");
	const json body = body_of(requests[1]);
	EXPECT_EQ(body["operationName"], "ReportAppliedFlags");
	EXPECT_EQ(body["query"], qarn_flags_client::report_applied_flags_document());
	// The outer braces make an array with one event object in it.
	EXPECT_EQ(body["variables"]["events"], (json{{{"applyTime", format_time_iso8601(applied_at)}, {"flag", TEST_FLAG}}}));
	EXPECT_EQ(body["variables"]["resolveToken"], "rt-1");
	// This is the time of sending, which the test cannot know beforehand, so just its form is
	// checked: UTC with three digits of milliseconds, as in 1970-01-01T00:00:00.000Z.
	EXPECT_TRUE(std::regex_match(body["variables"]["currentClientTime"].get<std::string>(),
				     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
	EXPECT_TRUE(flags->get_cache().at(TEST_FLAG).reported);
	EXPECT_EQ(report->next_run - clock.steady, 3600 * test::SEC);

	// Reported: evaluations ask for nothing more, and nothing goes out again.
	ASSERT_FALSE(tm->run_in(qarn_flags::REPORT_TASK, 3600 * test::SEC, QARN_FFL));
	(void)flags->do_evaluate_flag(TEST_FLAG);
	// The run_in above put the task an hour away; had the evaluation asked again, it would be back
	// at 1 ms.
	EXPECT_FALSE(asked(*report));
	ASSERT_FALSE(run_task(*report));
	EXPECT_EQ(seen().size(), 2u);
}

// The fetch the start asks for comes before sign-in has brought a token: it
// waits for sign-in, unsent and without an error, and sign-in fetches.
TEST_F(FlagsTest, AFetchBeforeSignInWaitsForItWithoutAnError)
{
	// Made before the restart, so that records written while the application boots are checked
	// too.
	test::captured_log log;
	restart(false);
	EXPECT_TRUE(fetch_asked_at_start);
	// The run ends as a success although nothing was sent; a failure here would be logged and
	// retried as one.
	const ret_t waited = run_task(*fetch);
	EXPECT_FALSE(waited) << ret_to_string(waited);
	EXPECT_TRUE(seen().empty());
	EXPECT_EQ(log.texts(LOG_CORVO, log_severity::ERROR), std::vector<std::string>{});

	// The token has to be there before the event, since the fetch that the event asks for sends
	// it.
	app->find<test::fake_auth>()->token = "tok-player";
	ASSERT_FALSE(app->fire_event(qarn_event{AUTHENTICATION_DONE, qarn_now(), QARN_FFL, {}}));
	drain();
	EXPECT_TRUE(asked(*fetch));
	ASSERT_FALSE(run_task(*fetch));
	EXPECT_EQ(cached(TEST_FLAG), qarn_flag_value(true));
	EXPECT_EQ(log.texts(LOG_CORVO, log_severity::ERROR), std::vector<std::string>{});
}

// After a success the tasks come back in 86400 s and 3600 s; after a refusal they come back in 900
// s and 300 s, and what was cached stays in use.
TEST_F(FlagsTest, FailuresKeepTheCacheAndRetryAfterTheirIntervals)
{
	ASSERT_FALSE(run_task(*fetch));
	(void)flags->do_evaluate_flag(TEST_FLAG);
	// The report it asked for is the test's to start.
	ASSERT_FALSE(tm->run_in(qarn_flags::REPORT_TASK, 3600 * test::SEC, QARN_FFL));

	// Refusals count as failures (unlike a server that is down, which the
	// tasks ignore until their next period).
	peer->script({{"service", "api"}, {"status", 400}, {"json", {{"error", "no"}}}, {"times", 2}});
	// The two scripted refusals are used up by the two runs below, one each, so the runs after the
	// online event succeed again. The log starts here, which makes warnings[0] the fetch's and
	// warnings[1] the report's.
	test::captured_log log;
	const ret_t fetched = run_task(*fetch);
	// ret_has_code looks through the whole chain of errors, so the code may lie below one the task
	// put on top.
	EXPECT_TRUE(ret_has_code(fetched, FAIL_REQUEST)) << ret_to_string(fetched);
	EXPECT_EQ(fetch->next_run - clock.steady, 900 * test::SEC);
	EXPECT_EQ(cached(TEST_FLAG), qarn_flag_value(true));
	EXPECT_EQ(flags->get_resolve_token(), "rt-1");
	const ret_t reported = run_task(*report);
	EXPECT_TRUE(ret_has_code(reported, FAIL_REQUEST)) << ret_to_string(reported);
	EXPECT_EQ(report->next_run - clock.steady, 300 * test::SEC);
	// The mark stays unset, so the next report run sends the same event again.
	EXPECT_FALSE(flags->get_cache().at(TEST_FLAG).reported);
	const auto warnings = log.texts(LOG_CORVO, log_severity::WARN);
	ASSERT_EQ(warnings.size(), 2u);
	EXPECT_TRUE(warnings[0].starts_with("Failed to fetch feature flags: ")) << warnings[0];
	EXPECT_TRUE(warnings[1].starts_with("Failed to report applied flags: ")) << warnings[1];

	// Coming online runs a failed fetch again at once.
	ASSERT_FALSE(app->fire_event(qarn_event{APP_ONLINE_STATE_CHANGED, qarn_now(), QARN_FFL, true}));
	drain();
	// The failed fetch was still almost 15 minutes away; the event moves it to 1 ms from now.
	EXPECT_TRUE(asked(*fetch));
	ASSERT_FALSE(run_task(*fetch));
	ASSERT_FALSE(run_task(*report));
	EXPECT_TRUE(flags->get_cache().at(TEST_FLAG).reported);
}

// Draws the line between two kinds of bad reply. Properties without a usable boolean unset that
// one flag and the fetch succeeds; a reply of the wrong shape fails the fetch and leaves the cache
// and token as they were.
TEST_F(FlagsTest, RepliesThatDoNotDecodeOrCarryNoBooleanAreHandled)
{
	ASSERT_FALSE(run_task(*fetch));
	test::captured_log log;
	// The properties go to the peer as a string, so that text which is not valid JSON can be sent
	// as well. The warning is the start of the single WARN record the case must write.
	struct unset_case {
		std::string properties;
		const char *warning;
	};
	// The cases differ in where they fail. "[true]" and "yes" are valid JSON without a boolean
	// under enabled, so the type is at fault; "{enabled" and the last case, with a raw line break
	// inside a string, which JSON forbids, fail in the parser.
	for (const unset_case &c :
	     {unset_case{R"({"enabled":"yes"})", "Unsupported flag value type in properties: "},
	      unset_case{"[true]", "Unsupported flag value type in properties: "},
	      unset_case{"{enabled", "Failed to parse flag properties: "},
	      // Nested without end: refused as it is read.
	      unset_case{test::nested_arrays(test::DEEP_NESTING), "Failed to parse flag properties: "},
	      unset_case{R"({"enabled":true,"a":)" + test::nested_objects(test::DEEP_NESTING) + "}",
			 "Failed to parse flag properties: "},
	      // A reply's text reaches a record cut, however long it is.
	      unset_case{R"({"enabled":"yes","a":")" + std::string(1 << 20, 'a') + "\"}",
			 "Unsupported flag value type in properties: "},
	      unset_case{"\"" + std::string(1 << 20, 'a') + "\n\"", "Failed to parse flag properties: "}}) {
		ASSERT_FALSE(tm->run_in(qarn_flags::FETCH_TASK, 3600 * test::SEC, QARN_FFL));
		// Each round first goes back to true. Without that the value would already be unset from
		// the round before, no change would be seen and updates + 1 would not hold.
		peer->update({{"flags", {{"values", {{TEST_FLAG, {{"enabled", true}}}}}}}});
		ASSERT_FALSE(run_task(*fetch));
		ASSERT_TRUE(cached(TEST_FLAG)) << c.properties.substr(0, 40);
		const int updates = flag_updates;
		log.clear();
		peer->update({{"flags", {{"values", {{TEST_FLAG, c.properties}}}}}});
		ASSERT_FALSE(run_task(*fetch)) << c.properties.substr(0, 40);
		EXPECT_FALSE(cached(TEST_FLAG)) << c.properties.substr(0, 40);
		EXPECT_EQ(flag_updates, updates + 1) << c.properties.substr(0, 40);
		const auto warnings = log.texts(LOG_CORVO, log_severity::WARN);
		ASSERT_EQ(warnings.size(), 1u) << c.properties.substr(0, 40);
		EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0].substr(0, 80);
		// Records of every severity are checked, not just the warning, since a text of 1048576
		// characters could be logged elsewhere on its way.
		for (const test::captured_log::record &record : log.records())
			EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES + 200) << record.text.substr(0, 80);
	}

	// Replies that do not decode fail the fetch and change nothing.
	peer->update({{"flags", {{"values", {{TEST_FLAG, {{"enabled", true}}}}}}}});
	ASSERT_FALSE(run_task(*fetch));
	const json good_flag = {{"name", TEST_FLAG}, {"properties", R"({"enabled":false})"}};
	// In turn: properties as an object where a string is due, a null token, a flag without a name,
	// an array where an object is due, and null data. The second holds a good flag set to false,
	// so a cached value that stays true shows that a reply is decoded whole before any of it is
	// applied.
	for (const json &data : {json{{"flags", {{"flags", {{{"name", TEST_FLAG}, {"properties", {{"enabled", false}}}}}},
						 {"resolveToken", "x"}}}},
				 json{{"flags", {{"flags", {good_flag}}, {"resolveToken", nullptr}}}},
				 json{{"flags", {{"flags", {{{"properties", "{}"}}}}, {"resolveToken", "x"}}}},
				 json{{"flags", json::array()}}, json(nullptr)}) {
		reply_flags(data);
		const ret_t r = run_task(*fetch);
		EXPECT_EQ(ret_code(r), FAIL_BAD_DATA) << data.dump() << ret_to_string(r);
		EXPECT_EQ(cached(TEST_FLAG), qarn_flag_value(true)) << data.dump();
		// Two of the replies carry the token "x"; it must not be taken over from a reply that
		// failed.
		EXPECT_EQ(flags->get_resolve_token(), "rt-1");
	}

	// A flag the module did not ask for joins the cache, nameless, and is
	// asked for from then on; duplicates are applied in order.
	reply_flags({{"flags",
		      {{"flags", {good_flag, {{"name", "other"}, {"properties", R"({"enabled":true})"}}, good_flag}},
		       {"resolveToken", "rt-9"}}}});
	ASSERT_FALSE(run_task(*fetch));
	EXPECT_EQ(cached(TEST_FLAG), qarn_flag_value(false));
	EXPECT_EQ(cached("other"), qarn_flag_value(true));
	EXPECT_EQ(view()["flags"][0]["name"], "corvo-test-flag");
	EXPECT_EQ(view()["flags"][1]["name"], "");
	ASSERT_FALSE(run_task(*fetch));
	// The names sent come from the cache, so the entry that joined it above is now part of the
	// request.
	EXPECT_EQ(body_of(seen().back())["variables"]["flags"], (json{TEST_FLAG, "other"}));

	// Evaluating an unknown name gives no value and adds no entry; otherwise it would be asked for
	// at the next fetch.
	EXPECT_FALSE(flags->do_evaluate_flag("never-declared"));
	EXPECT_FALSE(flags->get_cache().contains("never-declared"));
}

// Checks the stored form first, then a restore into the running module, then a real restart, and
// last a restore that is refused.
TEST_F(FlagsTest, TheCacheSurvivesARestartThroughTheSessionFile)
{
	ASSERT_FALSE(run_task(*fetch));
	(void)flags->do_evaluate_flag(TEST_FLAG);
	const time_point_ns applied_at = flags->get_cache().at(TEST_FLAG).applied_at;

	google::protobuf::Any any;
	ASSERT_FALSE(flags->pack_data(&any));
	EXPECT_EQ(any.type_url(), "type.googleapis.com/qarn.flags_module_data");
	// Splits the nanosecond count the way a protobuf timestamp does: 1500000000 would give 1
	// second and 500000000 nanos.
	const std::string seconds = std::to_string(applied_at / NS_PER_SEC);
	const std::string nanos = std::to_string(applied_at % NS_PER_SEC);
	// There is no line for reported, which is still false at this point.
	EXPECT_EQ(test::protoc_decode("qarn.flags_module_data", any.value()),
		  "flags {\n  name: \"corvo-test-flag\"\n  bool_value: true\n  applied: true\n  applied_at {\n    seconds: " +
			  seconds + "\n    nanos: " + nanos + "\n  }\n}\nresolve_token: \"rt-1\"\n");

	// An entry of a flag no longer declared is dropped at the restore.
	flags_module_data data;
	ASSERT_TRUE(any.UnpackTo(&data));
	data.add_flags()->set_name("gone-flag");
	ASSERT_TRUE(any.PackFrom(data));
	ASSERT_FALSE(flags->unpack_data(any));
	EXPECT_FALSE(flags->get_cache().contains("gone-flag"));

	// Marks the session as changed before restart() shuts the application down and boots a new one
	// over the same session file.
	app->get_session()->mark_dirty("test");
	restart();
	// Has to be taken after the restart: the old module went away with its application, and flags
	// now points at the new one.
	const qarn_flag_cache_entry &entry = flags->get_cache().at(TEST_FLAG);
	EXPECT_EQ(entry.value, qarn_flag_value(true));
	EXPECT_TRUE(entry.applied);
	EXPECT_FALSE(entry.reported);
	EXPECT_EQ(entry.applied_at, applied_at);
	EXPECT_EQ(flags->get_resolve_token(), "rt-1");
	// The dots follow even a token as short as these four characters, so they do not tell that
	// something was cut.
	EXPECT_EQ(view(), (json{{"flags",
				 {{{"name", TEST_FLAG},
				   {"value", true},
				   {"applied_at", format_time_iso8601(applied_at)},
				   {"applied", true},
				   {"reported", false}}}},
				{"resolve_token", "rt-1..."}}));

	// Unreadable data changes nothing.
	google::protobuf::Any wrong;
	// The type names another message, so the data is refused by its type before any field is read
	// into the cache.
	wrong.set_type_url("type.googleapis.com/qarn.upgrade_corvo_module_data");
	EXPECT_EQ(ret_code(flags->unpack_data(wrong)), FAIL_BAD_DATA);
	EXPECT_EQ(flags->get_resolve_token(), "rt-1");
}

TEST_F(FlagsTest, TheViewShowsTheEpochBeforeUseAndOnlyTheTokensStart)
{
	// No fetch has run yet. The declared flag is listed all the same, and its time of 0 is written
	// as the start of the epoch.
	EXPECT_EQ(view(), (json{{"flags",
				 {{{"name", TEST_FLAG},
				   {"value", nullptr},
				   {"applied_at", "1970-01-01T00:00:00.000Z"},
				   {"applied", false},
				   {"reported", false}}}},
				{"resolve_token", nullptr}}));
	// Of the 24 characters the view shows the first 20 and then the dots.
	peer->update({{"flags", {{"resolve_token", std::string(24, 'k')}}}});
	ASSERT_FALSE(run_task(*fetch));
	EXPECT_EQ(view()["resolve_token"], std::string(20, 'k') + "...");
}

// The sound zone event asks for a fetch when the ids differ from those known, while sign-in asks
// for one even with the ids unchanged.
TEST_F(FlagsTest, ANewUserContextAsksForAFetch)
{
	ASSERT_FALSE(app->fire_event(qarn_event{SOUNDZONE_ID_CHANGED, qarn_now(), QARN_FFL, {}}));
	drain();
	EXPECT_FALSE(asked(*fetch));
	{
		// The lock is held just for the write and is released before the event fires, so a handler
		// that takes the same mutex does not wait on this thread.
		const std::lock_guard lock(zone->mutex);
		zone->soundzone_id = "zone-2";
	}
	ASSERT_FALSE(app->fire_event(qarn_event{SOUNDZONE_ID_CHANGED, qarn_now(), QARN_FFL, {}}));
	drain();
	EXPECT_TRUE(asked(*fetch));
	ASSERT_FALSE(run_task(*fetch));
	EXPECT_NE(seen().back().header("x-user-agent").find(R"("soundZone":"zone-2")"), std::string::npos);

	ASSERT_FALSE(app->fire_event(qarn_event{AUTHENTICATION_DONE, qarn_now(), QARN_FFL, {}}));
	drain();
	EXPECT_TRUE(asked(*fetch));
}

} // namespace
} // namespace qarn
