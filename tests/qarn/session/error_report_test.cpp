// The device errors reported to the loopback back end's auth host and
// reconciled with the zone's error records it holds.

#include "qarn/log/json_log.h"
#include "qarn/request/request_auth.h"
#include "qarn/request/request_manager.h"
#include "qarn/util/promise.h"
#include "tests/qarn/session/session_fixture.h"
#include "util/json.h"
#include "util/time.h"

#include <json-c/json_object.h>
#include "util/nlohmann_json.h"

#include <algorithm>

namespace qarn {
namespace {

using json = nlohmann::json;
using test::SEC;

constexpr const char *TOKEN = "tok-player";
constexpr const char *ZONE = "zone";

class ErrorReportTest : public test::session_fixture {
protected:
	static void SetUpTestSuite() { backend = std::make_unique<test::backend_peer>(json{{"tokens", {TOKEN}}}); }
	static void TearDownTestSuite() { backend.reset(); }

	void SetUp() override
	{
		session_fixture::SetUp();
		backend->reset();
		backend->update({{"zones", {{ZONE, json::object()}}}});
		start();
		auth->token = TOKEN;
		// The device starts reporting once it has read the zone's records.
		ASSERT_FALSE(tm->run_in(qarn_error_set::REPORT_TASK, 3600 * SEC, QARN_FFL));
	}
	void TearDown() override
	{
		set_clock_offset(0);
		session_fixture::TearDown();
	}

	// One run of the report task to its end; its result.
	ret_t run_report() { return run_task(qarn_error_set::REPORT_TASK); }

	// Reads the zone's record from the back end, as the sound zone module
	// does, and hands its "errors" to the error set.
	ret_t load_zone_errors()
	{
		auto request = std::make_shared<qarn_request_auth>(app->get_config(), "/sound_zones/%s", ZONE);
		ret_t synced = QARN_RET(FAIL, "never completed");
		bool done = false;
		auto *root = new qarn_root_promise([&](qarn_root_promise *, const ret_t &r) { done = true; synced = r; },
						   QARN_FFL);
		auto *step = new qarn_promise_fnc_child(
			root,
			[this, request](qarn_promise *, ret_t result) {
				if (result)
					return result;
				return errors->sync_errors_from_remote(
					json_get_object(request->resp.response_json.get(), "errors"));
			},
			QARN_FFL);
		step->resolve(app->find<qarn_request_manager>()->perform_promise(request, step, QARN_FFL));
		root->resolve({});
		EXPECT_TRUE(run_until([&] { return done; }));
		return synced;
	}

	void raise(int32_t code, const std::string &message)
	{
		ASSERT_FALSE(errors->set_error(code, message));
		drain();
	}
	void clear(int32_t code)
	{
		ASSERT_FALSE(errors->do_clear_error(code, "ok"));
		drain();
	}

	// The reports the auth host received (the zone's reads left out), and
	// those about one cause.
	std::vector<test::backend_request> seen() const
	{
		std::vector<test::backend_request> out;
		for (test::backend_request &r : backend->requests("auth"))
			if (r.method != "GET")
				out.push_back(std::move(r));
		return out;
	}
	std::vector<test::backend_request> about(const std::string &cause) const
	{
		std::vector<test::backend_request> out;
		for (const test::backend_request &r : seen())
			if (!r.body.empty() && json::parse(r.body).value("cause", "") == cause)
				out.push_back(r);
		return out;
	}
};

TEST_F(ErrorReportTest, AnErrorIsCreatedOnceAndResolvedOnItsRecord)
{
	raise(DEVICE_ERROR_TEST, "it broke <&>");
	{
		test::captured_log logs;
		EXPECT_FALSE(run_report());
		EXPECT_TRUE(seen().empty()) << "no record is made before the zone's records were read";
		EXPECT_EQ(test::count_containing(logs, "unhandeled error: DEVICE_ERROR_TEST id: "), 1u);
	}
	ASSERT_FALSE(load_zone_errors());
	EXPECT_TRUE(error_set->are_errors_loaded());
	EXPECT_FALSE(run_report());

	std::vector<test::backend_request> sent = about("DEVICE_ERROR_TEST");
	ASSERT_EQ(sent.size(), 1u);
	const test::backend_request &create = sent[0];
	EXPECT_EQ(create.method, "POST");
	EXPECT_EQ(create.target, "/sound_zones/zone/sound_zone_errors");
	EXPECT_EQ(create.header("authorization"), std::string("Bearer ") + TOKEN);
	EXPECT_EQ(create.header("x-api-version"), "11");
	EXPECT_TRUE(create.problems.empty()) << create.problems.front();
	const qarn_error_t raised = error(DEVICE_ERROR_TEST);
	EXPECT_EQ(json::parse(create.body), (json{{"cause", "DEVICE_ERROR_TEST"},
						 {"info", "it broke <&>"},
						 {"type", "device_error_type"},
						 {"unique", true},
						 {"resolved", false},
						 {"iso8601_occurred_at", format_time_compact(raised.occurred_at)}}));
	const std::string id = raised.id;
	EXPECT_EQ(id.rfind("err-", 0), 0u) << id;
	EXPECT_TRUE(raised.reported);
	EXPECT_FALSE(raised.pending);

	clear(DEVICE_ERROR_TEST);
	EXPECT_FALSE(run_report());
	sent = about("DEVICE_ERROR_TEST");
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[1].method, "PUT");
	EXPECT_EQ(sent[1].target, "/sound_zone_errors/" + id);
	const qarn_error_t cleared = error(DEVICE_ERROR_TEST);
	EXPECT_EQ(json::parse(sent[1].body), (json{{"cause", "DEVICE_ERROR_TEST"},
						  {"info", "ok"},
						  {"type", "device_error_type"},
						  {"resolved", true},
						  {"iso8601_occurred_at", format_time_compact(cleared.occurred_at)},
						  {"iso8601_resolved_at", format_time_compact(cleared.resolved_at)}}));
	EXPECT_TRUE(cleared.id.empty());
	EXPECT_TRUE(cleared.reported);
	EXPECT_FALSE(run_report());
	EXPECT_EQ(about("DEVICE_ERROR_TEST").size(), 2u) << "nothing more to say";

	// The next occurrence is a record of its own.
	raise(DEVICE_ERROR_TEST, "again");
	EXPECT_FALSE(run_report());
	sent = about("DEVICE_ERROR_TEST");
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(sent[2].method, "POST");
	EXPECT_NE(error(DEVICE_ERROR_TEST).id, id);
	for (const test::backend_request &r : seen())
		EXPECT_TRUE(r.problems.empty()) << r.target << ": " << r.problems.front();
}

// The back end's ids and messages win; the device's resolved state wins.
TEST_F(ErrorReportTest, ReconciliationTakesTheBackEndsIdsAndKeepsTheDevicesState)
{
	raise(DEVICE_ERROR_TEST, "local");
	raise(DEVICE_ERROR_CLOCK_WRONG, "local clock");
	raise(DEVICE_ERROR_PAIRED, "not paired");
	raise(DEVICE_ERROR_NO_VOLUME, "silent");
	const auto record = [](const char *id, const char *cause, bool resolved, const char *info) {
		json r{{"id", id}, {"cause", cause}, {"type", "device_error_type"}, {"info", info},
		       {"iso8601_occurred_at", "20240102030405"}};
		if (resolved)
			r["resolved"] = true;
		else
			r["resolved"] = false;
		return r;
	};
	json errors_held = json::array({
		record("r-44", "DEVICE_ERROR_TEST", true, "local"),
		record("r-3", "DEVICE_ERROR_CLOCK_WRONG", false, "remote clock"),
		record("a/b?c", "DEVICE_ERROR_PAIRED", false, "not paired"),
		record("r-x", "DEVICE_ERROR_NOT_A_CODE", false, ""),
		{{"id", "r-o"}, {"cause", "DEVICE_ERROR_NO_VOLUME"}, {"type", "other"}},
	});
	errors_held[4]["resolved"] = false;
	backend->update({{"zones", {{ZONE, {{"errors", errors_held}}}}}});

	test::captured_log logs;
	ASSERT_FALSE(load_zone_errors());
	EXPECT_EQ(test::count_containing(logs, "Reconciled errors, marked: 2 for udpate to QARN"), 1u);
	EXPECT_EQ(test::count_containing(logs, "Unknown device error seen on remote, ignoring: DEVICE_ERROR_NOT_A_CODE"),
		  1u);
	EXPECT_EQ(error(DEVICE_ERROR_TEST).id, "r-44");
	EXPECT_FALSE(error(DEVICE_ERROR_TEST).reported);
	EXPECT_EQ(error(DEVICE_ERROR_CLOCK_WRONG).info, "remote clock");
	EXPECT_FALSE(error(DEVICE_ERROR_CLOCK_WRONG).reported);
	EXPECT_EQ(error(DEVICE_ERROR_PAIRED).id, "a/b?c");
	EXPECT_TRUE(error(DEVICE_ERROR_PAIRED).reported) << "it matches the back end's";
	EXPECT_TRUE(error(DEVICE_ERROR_NO_VOLUME).id.empty()) << "a record of another type is no device error";
	// The marks ask for a report at once.
	EXPECT_LE(tm->get_concrete_task(qarn_error_set::REPORT_TASK)->next_run - clock.steady, NS_PER_MS);

	EXPECT_FALSE(run_report());
	const std::vector<test::backend_request> test_sent = about("DEVICE_ERROR_TEST");
	ASSERT_EQ(test_sent.size(), 1u);
	EXPECT_EQ(test_sent[0].method, "PUT");
	EXPECT_EQ(test_sent[0].target, "/sound_zone_errors/r-44");
	EXPECT_EQ(json::parse(test_sent[0].body)["resolved"], false) << "the device's state goes back";
	const std::vector<test::backend_request> clock_sent = about("DEVICE_ERROR_CLOCK_WRONG");
	ASSERT_EQ(clock_sent.size(), 1u);
	EXPECT_EQ(json::parse(clock_sent[0].body)["info"], "remote clock");
	EXPECT_TRUE(about("DEVICE_ERROR_PAIRED").empty());
	EXPECT_EQ(about("DEVICE_ERROR_NO_VOLUME").size(), 1u);
	EXPECT_EQ(about("DEVICE_ERROR_NO_VOLUME")[0].method, "POST");

	// An id from outside goes into the path percent-encoded, and names its
	// record there.
	clear(DEVICE_ERROR_PAIRED);
	EXPECT_FALSE(run_report());
	const std::vector<test::backend_request> paired = about("DEVICE_ERROR_PAIRED");
	ASSERT_EQ(paired.size(), 1u);
	EXPECT_EQ(paired[0].target, "/sound_zone_errors/a%2Fb%3Fc");
	EXPECT_EQ(paired[0].status, 200);
	EXPECT_TRUE(error(DEVICE_ERROR_PAIRED).id.empty()) << "resolved, the record is done with";
}

// A long list that disagrees with the device everywhere: each mismatch
// is noted, the list itself and the state dump once per call.
TEST_F(ErrorReportTest, ReconcilingALongListLogsTheListAndTheStateOnce)
{
	const auto list_of = [](int count) {
		json list = json::array();
		for (int i = 0; i < count; ++i)
			list.push_back({{"id", "r-" + std::to_string(i)}, {"cause", "DEVICE_ERROR_TEST"},
					{"type", "device_error_type"}, {"resolved", false}, {"info", "remote"}});
		return json_parse_string(list.dump());
	};
	const auto dump_lines = [](test::captured_log &logs) { return test::count_containing(logs, ": resolved="); };
	size_t one_dump = 0;
	{
		test::captured_log logs;
		const json_ptr one = list_of(1);
		ASSERT_FALSE(error_set->sync_errors_from_remote(one.get()));
		one_dump = dump_lines(logs);
		ASSERT_GT(one_dump, 0u);
	}
	test::captured_log logs;
	const json_ptr many = list_of(300);
	ASSERT_FALSE(error_set->sync_errors_from_remote(many.get()));
	EXPECT_EQ(test::count_containing(logs, "Reconciled errors, marked: 300 for udpate to QARN"), 1u);
	EXPECT_EQ(test::count_containing(logs, "Error locally resolved but remotely unresolved"), 300u);
	// Once, and cut like any log text.
	EXPECT_EQ(test::count_containing(logs, "\"r-0\""), 1u) << "the list goes once";
	EXPECT_EQ(test::count_containing(logs, std::string(LOG_TEXT_TRUNCATED_MARKER)), 1u);
	EXPECT_EQ(dump_lines(logs), one_dump) << "one state dump per call";
	EXPECT_EQ(error(DEVICE_ERROR_TEST).id, "r-299");
}

// Every field of an element of the zone's error list with a type the back
// end never sends, null, a number out of range or a huge text: the element
// is taken or skipped, and every record stays short.
TEST_F(ErrorReportTest, EveryErrorFieldMistypedOrHugeMakesShortRecords)
{
	const std::string big(1 << 20, 'e');
	const json odd_values[] = {nullptr, 1e308, -1e308, 18446744073709551615u, -1, true, json::array(),
				   json::object(), big};
	const json element = {{"id", "r-1"}, {"cause", "DEVICE_ERROR_TEST"}, {"type", "device_error_type"},
			      {"resolved", false}, {"info", "remote"}};
	for (const char *field : {"id", "cause", "type", "resolved", "info"})
		for (const json &odd : odd_values) {
			SCOPED_TRACE(std::string(field) + " " + odd.dump().substr(0, 40));
			json changed = element;
			changed[field] = odd;
			const json_ptr list = json_parse_string(json::array({changed, odd}).dump());
			ASSERT_TRUE(list);
			test::captured_log logs;
			EXPECT_FALSE(error_set->sync_errors_from_remote(list.get()));
			for (const test::captured_log::record &record : logs.records())
				EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
		}
}

TEST_F(ErrorReportTest, AReplyThatIsNoListChangesNothing)
{
	backend->update({{"zones", {{ZONE, {{"errors", json::object({{"not", "a list"}})}}}}}});
	const ret_t refused = load_zone_errors();
	ASSERT_EQ(ret_code(refused), FAIL);
	EXPECT_EQ(refused->get_message(), "unexpected data type for errors in soundzone, expected array");
	EXPECT_FALSE(error_set->are_errors_loaded());
	// An empty list is a reconciliation all the same.
	EXPECT_FALSE(error_set->sync_errors_from_remote(nullptr));
	EXPECT_TRUE(error_set->are_errors_loaded());
}

TEST_F(ErrorReportTest, ARunHandsAtMostTwentyOneReportsToTheBackEnd)
{
	ASSERT_FALSE(load_zone_errors());
	// Twenty-five errors to tell, the start (code 21) among them.
	std::vector<int32_t> codes;
	for (int32_t code = 1; codes.size() < 24; ++code)
		if (code != 15 && code != DEVICE_ERROR_RESTARTED)
			codes.push_back(code);
	for (const int32_t code : codes)
		raise(code, "e");
	codes.push_back(DEVICE_ERROR_RESTARTED);
	std::ranges::sort(codes);

	EXPECT_TRUE(ret_has_code(run_report(), FAIL_LIMIT));
	std::vector<std::string> causes;
	for (const test::backend_request &r : seen())
		causes.push_back(json::parse(r.body)["cause"]);
	std::vector<std::string> lowest;
	for (size_t i = 0; i < 21; ++i)
		lowest.push_back(errors->get_error_name(codes[i]));
	// They go out side by side: their order is the network's.
	std::ranges::sort(causes);
	std::ranges::sort(lowest);
	EXPECT_EQ(causes, lowest);

	EXPECT_FALSE(run_report());
	EXPECT_EQ(seen().size(), 25u);
	for (const int32_t code : codes)
		EXPECT_TRUE(error(code).reported) << code;
}

// A record whose report failed waits ten seconds; while it waits it takes
// no place among a run's reports, so the errors above it are not held back.
TEST_F(ErrorReportTest, AFailedReportWaitsTenSecondsWithoutHoldingBackTheOthers)
{
	ASSERT_FALSE(load_zone_errors());
	// Twenty errors and the start (code 21) are the lowest 21.
	std::vector<int32_t> codes;
	for (int32_t code = 1; codes.size() < 20; ++code)
		if (code != 15 && code != DEVICE_ERROR_RESTARTED)
			codes.push_back(code);
	for (const int32_t code : codes)
		raise(code, "e");
	raise(DEVICE_ERROR_POLL_FLAGS, "highest");
	// So many failures would close the request layer's circuit to the host.
	for (const char *window : {"1min", "10min"})
		app->get_config().set_int(config_level::ARGUMENT, 1000, "request", "max_errors_per_host", window, nullptr);
	backend->script({{"service", "auth"}, {"method", "POST"}, {"status", 503}, {"json", {{"error", "down"}}},
			 {"times", 21}});

	// The 21 lowest fail; the highest waits for the cap.
	EXPECT_TRUE(ret_has_code(run_report(), FAIL_LIMIT));
	EXPECT_EQ(seen().size(), 21u);
	EXPECT_GT(error(codes[0]).last_report_failed, 0);
	EXPECT_TRUE(about("DEVICE_ERROR_POLL_FLAGS").empty());

	// Within ten seconds the failed ones wait; the highest goes out.
	const ret_t waiting = run_report();
	EXPECT_TRUE(ret_has_code(waiting, FAIL_UNAVAILABLE));
	EXPECT_NE(ret_to_string(waiting).find("but failed recently, so postponing."), std::string::npos);
	EXPECT_EQ(seen().size(), 22u);
	EXPECT_EQ(about("DEVICE_ERROR_POLL_FLAGS").size(), 1u);
	EXPECT_TRUE(error(DEVICE_ERROR_POLL_FLAGS).reported);

	set_clock_offset(30 * SEC);
	EXPECT_FALSE(run_report());
	EXPECT_EQ(seen().size(), 43u);
	for (const int32_t code : codes)
		EXPECT_TRUE(error(code).reported) << code;
}

TEST_F(ErrorReportTest, ForbiddenForgetsEveryIdAndNotFoundOnlyItsOwn)
{
	ASSERT_FALSE(load_zone_errors());
	for (const int32_t code : {DEVICE_ERROR_TEST, DEVICE_ERROR_PAIRED, DEVICE_ERROR_CLOCK_WRONG})
		raise(code, "e");
	EXPECT_FALSE(run_report());
	ASSERT_FALSE(error(DEVICE_ERROR_PAIRED).id.empty());

	backend->script({{"service", "auth"}, {"method", "PUT"}, {"status", 404}, {"json", {{"error", "gone"}}}});
	clear(DEVICE_ERROR_CLOCK_WRONG);
	EXPECT_TRUE(ret_has_code(run_report(), FAIL_NOT_FOUND));
	EXPECT_TRUE(error(DEVICE_ERROR_CLOCK_WRONG).id.empty());
	EXPECT_GT(error(DEVICE_ERROR_CLOCK_WRONG).last_report_failed, 0);
	EXPECT_FALSE(error(DEVICE_ERROR_PAIRED).id.empty());

	backend->script({{"service", "auth"}, {"method", "PUT"}, {"status", 403}, {"json", {{"error", "not yours"}}}});
	clear(DEVICE_ERROR_TEST);
	test::captured_log logs;
	EXPECT_TRUE(ret_code(run_report()) != T_OK);
	EXPECT_EQ(test::count_containing(logs, "Got 403 while reporting errors!"), 1u);
	for (int32_t code = 0; code < DEVICE_ERROR_SLOTS; ++code) {
		qarn_error_t e;
		ASSERT_FALSE(errors->get_error(code, e));
		EXPECT_TRUE(e.id.empty()) << code;
	}
	EXPECT_FALSE(error(DEVICE_ERROR_TEST).reported);
	// The ids were another zone's: what is still set is made anew for this
	// zone by the next run; the resolution that got the 403 has nothing
	// left to update.
	EXPECT_FALSE(error(DEVICE_ERROR_PAIRED).reported);
	const size_t before = seen().size();
	(void)run_report();
	ASSERT_EQ(about("DEVICE_ERROR_PAIRED").size(), 2u);
	EXPECT_EQ(about("DEVICE_ERROR_PAIRED").back().method, "POST");
	EXPECT_FALSE(error(DEVICE_ERROR_PAIRED).id.empty());
	EXPECT_GE(seen().size(), before + 1);
}

// Only an answer with the record's id is a report that succeeded; whatever
// else comes back leaves the error to be told again.
TEST_F(ErrorReportTest, ACreateCountsOnlyWithAnIdInASuccessfulAnswer)
{
	ASSERT_FALSE(load_zone_errors());
	// The start's own error first, so that each case's create is alone.
	EXPECT_FALSE(run_report());
	const struct {
		int32_t code;
		json reply;
		bool reported;
		std::string id;
		bool failed_recently;
	} cases[] = {
		{DEVICE_ERROR_TEST, {{"status", 201}, {"json", {{"id", "x-201"}}}}, true, "x-201", false},
		{DEVICE_ERROR_PAIRED, {{"status", 200}, {"json", {{"id", 77}}}}, true, "77", false},
		{DEVICE_ERROR_CLOCK_WRONG, {{"status", 200}, {"json", json::object()}}, false, "", false},
		{DEVICE_ERROR_NO_VOLUME, {{"status", 200}, {"json", {{"id", {{"nested", 1}}}}}}, false, "", false},
		{DEVICE_ERROR_VALID_IP, {{"status", 500}, {"json", {{"error", "down"}}}}, false, "", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reply.dump());
		raise(c.code, "e");
		json rule = c.reply;
		rule.update({{"service", "auth"},
			     {"method", "POST"},
			     {"request_json", {{"cause", errors->get_error_name(c.code)}}}});
		backend->script(rule);
		const ret_t result = run_report();
		const qarn_error_t e = error(c.code);
		EXPECT_EQ(e.reported, c.reported);
		EXPECT_EQ(e.id, c.id);
		EXPECT_EQ(e.last_report_failed > 0, c.failed_recently);
		EXPECT_EQ(!result, c.reported) << ret_to_string(result);
	}
	// Left unreported, each went again with the run that followed it; the
	// one that failed waits out its ten seconds first.
	EXPECT_TRUE(error(DEVICE_ERROR_CLOCK_WRONG).reported);
	EXPECT_TRUE(error(DEVICE_ERROR_NO_VOLUME).reported);
	EXPECT_TRUE(ret_has_code(run_report(), FAIL_UNAVAILABLE));
	EXPECT_FALSE(error(DEVICE_ERROR_VALID_IP).reported);
}

// A resolved error the back end never held is told once, as resolved.
TEST_F(ErrorReportTest, AResolvedErrorWithoutARecordIsStillReportedOnce)
{
	ASSERT_FALSE(load_zone_errors());
	raise(DEVICE_ERROR_TEST, "brief");
	clear(DEVICE_ERROR_TEST);
	EXPECT_FALSE(run_report());
	const std::vector<test::backend_request> sent = about("DEVICE_ERROR_TEST");
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].method, "POST");
	const json body = json::parse(sent[0].body);
	EXPECT_EQ(body["resolved"], true);
	EXPECT_EQ(body["iso8601_resolved_at"], format_time_compact(error(DEVICE_ERROR_TEST).resolved_at));
	EXPECT_TRUE(sent[0].problems.empty()) << sent[0].problems.front();
	EXPECT_TRUE(error(DEVICE_ERROR_TEST).reported);
	EXPECT_TRUE(error(DEVICE_ERROR_TEST).id.empty());
	EXPECT_FALSE(run_report());
	EXPECT_EQ(about("DEVICE_ERROR_TEST").size(), 1u);
}

TEST_F(ErrorReportTest, WithoutTokenNothingGoesAndWithoutZoneOnlyKnownRecordsAreUpdated)
{
	ASSERT_FALSE(load_zone_errors());
	raise(DEVICE_ERROR_TEST, "e");
	EXPECT_FALSE(run_report());
	auth->token.reset();
	const ret_t no_token = run_report();
	ASSERT_EQ(ret_code(no_token), FAIL_UNAVAILABLE);
	EXPECT_EQ(no_token->get_message(), "No valid QARN access token available");

	auth->token = TOKEN;
	const size_t before = seen().size();
	{
		const std::lock_guard lock(zone->mutex);
		zone->soundzone_id.clear();
	}
	clear(DEVICE_ERROR_TEST);
	raise(DEVICE_ERROR_PAIRED, "new");
	const ret_t no_zone = run_report();
	EXPECT_TRUE(ret_has_code(no_zone, FAIL_UNAVAILABLE));
	EXPECT_EQ(seen().size(), before + 1);
	EXPECT_EQ(seen().back().method, "PUT");
	EXPECT_FALSE(error(DEVICE_ERROR_PAIRED).pending);
	EXPECT_FALSE(error(DEVICE_ERROR_PAIRED).reported);
}

// The task runs every six hours, five seconds after a change, and at once
// after a sign-in when its last run failed.
TEST_F(ErrorReportTest, TheReportRunsEverySixHoursAndSoonAfterAChange)
{
	auto task = tm->get_concrete_task(qarn_error_set::REPORT_TASK);
	EXPECT_EQ(task->def.period, 21600 * SEC);
	EXPECT_EQ(task->def.retry, 300 * SEC);
	ASSERT_FALSE(load_zone_errors());
	EXPECT_FALSE(run_report());
	EXPECT_EQ(task->next_run - clock.steady, 21600 * SEC);
	raise(DEVICE_ERROR_TEST, "e");
	EXPECT_EQ(task->next_run - clock.steady, 5 * SEC);

	// A failed run: a change no longer hurries it, a sign-in does.
	backend->script({{"service", "auth"}, {"status", 400}, {"json", {{"error", "no"}}}, {"times", 0}});
	EXPECT_TRUE(run_report());
	EXPECT_GT(task->next_run - clock.steady, 5 * SEC);
	clear(DEVICE_ERROR_TEST);
	EXPECT_GT(task->next_run - clock.steady, 5 * SEC);
	ASSERT_FALSE(app->fire_event(qarn_event{AUTHENTICATION_DONE, qarn_now(), QARN_FFL, {}}));
	drain();
	EXPECT_LE(task->next_run - clock.steady, NS_PER_MS);
}

} // namespace
} // namespace qarn
