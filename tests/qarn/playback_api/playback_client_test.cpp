/*
 * Checks the playback client's operations from both ends: the name, variables and token that reach
 * the service, and what the caller gets back for good, unreadable and failed replies. Most tests
 * are tables whose rows hold a call and the variables expected from it; the loop runs the call
 * against the loopback peer, waits for the outcome and compares it with the last request. One test
 * puts the request manager into shutdown, and the last covers the subscription calls while no live
 * connection exists. Every finished call is expected to end in exactly one of its two callbacks,
 * which is why several tests count calls and do not just look for a reply.
 */
#include "qarn/playback_api/playback_documents.h"
#include "qarn/playback_event/playback_event_container.h"
#include "qarn/playback_messages/playback_fragments.h"
#include "tests/qarn/playback_api/playback_service_fixture.h"
#include "tests/support/captured_log.h"

#include <functional>

namespace qarn::test {
namespace {

using json = nlohmann::json;
using done_outcome = std::shared_ptr<playback_outcome<bool>>;

// One operation whose reply is not read: what it sends.
struct report_case {
	const char *operation_name;
	// Takes the client and both callbacks as parameters, so that one loop can drive methods with
	// different arguments.
	std::function<void(qarn_playback_client &, playback_on_done, playback_on_error)> start;
	json variables;
};

class playback_client_test : public playback_service_test {};

// Rows repeat an operation where an argument has a second form: a reply id given or left out, a
// volume of 0, or the short position overload.
TEST_F(playback_client_test, reports_send_their_documents_and_variables_with_the_playback_token)
{
	// 1.25 s after the epoch, which must appear as 00:00:01.250Z; the fraction shows that
	// milliseconds survive the formatting.
	const time_point_ns at = NS_PER_SEC + 250 * NS_PER_MS;
	const std::vector<report_case> cases = {
		{"ReportSessionChange",
		 [&](auto &c, auto ok, auto fail) { c.report_session_change("r-1", ok, fail, token(), QARN_FFL); },
		 {{"replyTo", "r-1"}}},
		{"ReportVolume",
		 [&](auto &c, auto ok, auto fail) { c.report_volume(35, std::nullopt, ok, fail, token(), QARN_FFL); },
		 {{"volumePercent", 35}, {"replyTo", nullptr}}},
		{"ReportVolume",
		 [&](auto &c, auto ok, auto fail) { c.report_volume(0, "r-2", ok, fail, token(), QARN_FFL); },
		 {{"volumePercent", 0}, {"replyTo", "r-2"}}},
		{"ReportPlaybackOrder",
		 [&](auto &c, auto ok, auto fail) {
			 c.report_playback_order(qarn_playback_order::SMART_SHUFFLE, ok, fail, token(), QARN_FFL);
		 },
		 {{"order", "SMART_SHUFFLE"}}},
		{"ReportPlaybackOrder",
		 [&](auto &c, auto ok, auto fail) {
			 // A value without a name of its own goes out as LINEAR, so the service still receives
			 // an order it knows.
			 c.report_playback_order(static_cast<qarn_playback_order>(9), ok, fail, token(), QARN_FFL);
		 },
		 {{"order", "LINEAR"}}},
		{"PrepareToPlayFrom",
		 [&](auto &c, auto ok, auto fail) {
			 c.prepare_to_play_from(qarn_playback_source_schedule_input{"sch-1"}, ok, fail, token(), QARN_FFL);
		 },
		 {{"source", {{"schedule", {{"id", "sch-1"}}}}}}},
		{"PrepareToPlayFrom",
		 [&](auto &c, auto ok, auto fail) {
			 // The unset snapshot, playable id and index are sent as explicit nulls; leaving their
			 // keys out would fail the comparison.
			 c.prepare_to_play_from(qarn_playback_source_playlist_input{"pl-1", {}, {}, {}}, ok, fail, token(),
						QARN_FFL);
		 },
		 {{"source",
		   {{"playlist", {{"id", "pl-1"}, {"snapshot", nullptr}, {"playableId", nullptr}, {"playableIndex", nullptr}}}}}}},
		{"ReportPlaybackPosition",
		 [&](auto &c, auto ok, auto fail) {
			 // Positions are nanoseconds here and whole milliseconds on the wire, rounded down:
			 // 2999999 becomes 2, and 5 s becomes 5000. The overload with a single position, in
			 // the next row, sends it as both ends (7000 and 7000) with a null replyTo.
			 c.report_playback_position(at, 2999999, 5 * NS_PER_SEC, "r-3", ok, fail, token(), QARN_FFL);
		 },
		 {{"time", "1970-01-01T00:00:01.250Z"}, {"fromPositionMs", 2}, {"toPositionMs", 5000}, {"replyTo", "r-3"}}},
		{"ReportPlaybackPosition",
		 [&](auto &c, auto ok, auto fail) { c.report_playback_position(at, 7 * NS_PER_SEC, ok, fail, token(), QARN_FFL); },
		 {{"time", "1970-01-01T00:00:01.250Z"}, {"fromPositionMs", 7000}, {"toPositionMs", 7000}, {"replyTo", nullptr}}},
		{"ReportClientInfo",
		 [&](auto &c, auto ok, auto fail) {
			 c.report_client_info({qarn_client_type::Embedded, "Shop", "Front"}, ok, fail, token(), QARN_FFL);
		 },
		 {{"info", {{"type", "Embedded"}, {"name", "Shop"}, {"description", "Front"}}}}},
	};
	for (const report_case &c : cases) {
		// Several rows share an operation name, so the trace adds the variables to tell which one
		// failed.
		SCOPED_TRACE(c.operation_name + std::string(" ") + c.variables.dump());
		auto outcome = std::make_shared<playback_outcome<bool>>();
		c.start(*playback, record_done(outcome), record_failure(outcome));
		finish(outcome);
		EXPECT_EQ(outcome->successes, 1);
		const backend_request request = last_request();
		EXPECT_EQ(request.path, "/api/playback");
		EXPECT_EQ(request.header("authorization"), "Bearer " + scenario_playback_token);
		const json body = last_body();
		EXPECT_EQ(body["operationName"], c.operation_name);
		EXPECT_EQ(body["variables"], c.variables);
	}
}

// The two overloads of report_playback_position differ in more than their arguments: after the
// shutdown event the one with a single position still reaches the service, while the one with a
// range and a reply id is refused. Code that reports the last position during a quit therefore
// depends on calling the short one.
TEST_F(playback_client_test, the_final_position_goes_out_while_the_request_manager_refuses_new_requests)
{
	qarn_event shutdown;
	shutdown.type = SHUTDOWN_INITIALIZED;
	// The event is handed straight to the request manager, so only that module enters shutdown and
	// the loop can go on running for the calls below.
	ASSERT_FALSE(app->find<qarn_request_manager_interface>()->qarn_event_handler(app.get(), shutdown));
	auto outcome = std::make_shared<playback_outcome<bool>>();
	playback->report_playback_position(0, 4 * NS_PER_SEC, record_done(outcome), record_failure(outcome), token(),
					   QARN_FFL);
	finish(outcome);
	EXPECT_EQ(outcome->successes, 1) << ret_to_string(outcome->failure);

	// The same client and token as before, so the refusal comes from the overload alone. It
	// arrives through the error callback with FAIL_SHUTTING_DOWN, not as a return value.
	auto refused = std::make_shared<playback_outcome<bool>>();
	playback->report_playback_position(0, 0, 0, std::nullopt, record_done(refused), record_failure(refused), token(),
					   QARN_FFL);
	finish(refused);
	EXPECT_TRUE(ret_has_code(refused->failure, FAIL_SHUTTING_DOWN)) << ret_to_string(refused->failure);
}

TEST_F(playback_client_test, query_me_reads_the_session_with_its_plan)
{
	// The reply id changes only what is sent: a missing one becomes null in the variables, and the
	// session read back must be the same in both passes.
	for (const std::optional<std::string> &reply_to : {std::optional<std::string>(), std::optional<std::string>("r-9")}) {
		auto outcome = std::make_shared<playback_outcome<qarn_playback_client_response>>();
		playback->query_me(reply_to, record(outcome), record_failure(outcome), token(), QARN_FFL);
		finish(outcome);
		ASSERT_TRUE(outcome->reply) << ret_to_string(outcome->failure);
		EXPECT_EQ(last_body()["variables"], json({{"replyTo", reply_to ? json(*reply_to) : json(nullptr)}}));
		EXPECT_EQ(last_body()["operationName"], "Me");
		const qarn_playback_client_response &me = *outcome->reply;
		EXPECT_EQ(me.id, "client-1");
		// The checks below dereference the session and its plan, so this has to be an ASSERT.
		ASSERT_TRUE(me.session && me.session->plan);
		EXPECT_EQ(me.session->settings.playback_order, qarn_playback_order::SHUFFLE);
		EXPECT_TRUE(std::holds_alternative<playlist_source>(*me.session->source));
		const playback_plan &plan = *me.session->plan;
		EXPECT_EQ(plan.version, 3);
		ASSERT_EQ(plan.items.size(), 2U);
		EXPECT_EQ(plan.items[0].resource->host, "cdn.example");
		EXPECT_EQ(plan.items[0].origin, playback_item_origin(origin_schedule{"sch-1", "pl-1"}));
		// Durations and progress are nanoseconds once read, so the expected values are built from
		// NS_PER_SEC and NS_PER_MS.
		EXPECT_EQ(std::get<playable_announcement>(plan.items[1].what).duration, 5 * NS_PER_SEC);
		EXPECT_EQ(plan.status->progress, 1500 * NS_PER_MS);
	}
}

TEST_F(playback_client_test, plan_operations_send_their_variables_and_read_their_replies)
{
	using plan_outcome = std::shared_ptr<playback_outcome<play_from_response>>;
	// Unlike report_case, the start function gets the whole outcome, because these operations hand
	// over a reply that the loop then reads.
	struct plan_case {
		const char *operation_name;
		std::function<void(qarn_playback_client &, const plan_outcome &)> start;
		json variables;
	};
	const std::vector<plan_case> cases = {
		{"PlayFrom",
		 [&](auto &c, const plan_outcome &o) {
			 // Every optional field is set here, the counterpart of the PrepareToPlayFrom row that
			 // leaves them all empty.
			 c.play_from(qarn_playback_source_playlist_input{"pl-1", "snap", "t1", 4}, true, record(o),
				     record_failure(o), token(), QARN_FFL);
		 },
		 {{"source", {{"playlist", {{"id", "pl-1"}, {"snapshot", "snap"}, {"playableId", "t1"}, {"playableIndex", 4}}}}},
		  {"immediate", true}}},
		{"AddToQueue",
		 [&](auto &c, const plan_outcome &o) {
			 // An empty list is sent as an empty array, neither null nor left out.
			 c.add_to_queue({}, false, record(o), record_failure(o), token(), QARN_FFL);
		 },
		 {{"playableIds", json::array()}, {"immediate", false}}},
		{"SetQueue",
		 [&](auto &c, const plan_outcome &o) {
			 // The ids are out of sorted order on purpose of the comparison: JSON arrays compare
			 // by position, so reordering them on the way would fail.
			 c.set_queue({"t2", "t1"}, true, record(o), record_failure(o), token(), QARN_FFL);
		 },
		 {{"playableIds", {"t2", "t1"}}, {"immediate", true}}},
	};
	for (const plan_case &c : cases) {
		SCOPED_TRACE(c.operation_name);
		auto outcome = std::make_shared<playback_outcome<play_from_response>>();
		c.start(*playback, outcome);
		finish(outcome);
		ASSERT_TRUE(outcome->reply) << ret_to_string(outcome->failure);
		EXPECT_EQ(outcome->reply->status, "OK");
		EXPECT_EQ(outcome->reply->plan.version, 3);
		EXPECT_FALSE(outcome->reply->transition_to);
		EXPECT_EQ(last_body()["operationName"], c.operation_name);
		EXPECT_EQ(last_body()["variables"], c.variables);
	}

	// Kept out of the table because the reply has a type of its own and the operation has no
	// variables, which the body shows as null.
	auto cleared = std::make_shared<playback_outcome<clear_queue_response>>();
	playback->clear_queue(record(cleared), record_failure(cleared), token(), QARN_FFL);
	finish(cleared);
	ASSERT_TRUE(cleared->reply) << ret_to_string(cleared->failure);
	EXPECT_EQ(cleared->reply->plan.items.size(), 2U);
	EXPECT_EQ(last_body()["operationName"], "ClearQueue");
	EXPECT_TRUE(last_body()["variables"].is_null());
}

TEST_F(playback_client_test, playback_events_carry_the_playback_id_when_one_is_given)
{
	qarn_playback_event_container events;
	events.add(std::make_unique<qarn_playback_event_start>(NS_PER_SEC, 0, std::nullopt));
	// The id and the has-next flag change together: the first pass sends no id with hasNext true,
	// the second sends pb-1 with hasNext false.
	for (const std::optional<std::string> &id : {std::optional<std::string>(), std::optional<std::string>("pb-1")}) {
		auto outcome = std::make_shared<playback_outcome<report_playback_response>>();
		playback->report_playback_events(id, events, !id, record(outcome), record_failure(outcome), token(),
						 QARN_FFL);
		finish(outcome);
		ASSERT_TRUE(outcome->reply) << ret_to_string(outcome->failure);
		EXPECT_EQ(outcome->reply->plan.version, 3);
		json expected_events = events.to_json();
		// The id belongs inside the event object; input itself holds just events and hasNext.
		if (id)
			expected_events[0]["playbackId"] = *id;
		EXPECT_EQ(last_body()["variables"], json({{"input", {{"events", expected_events}, {"hasNext", !id}}}}));
	}

	// With no event to carry it, pb-2 appears nowhere in the request, yet the call still goes out
	// with an empty array.
	auto empty = std::make_shared<playback_outcome<report_playback_response>>();
	playback->report_playback_events("pb-2", qarn_playback_event_container(), true, record(empty),
					 record_failure(empty), token(), QARN_FFL);
	finish(empty);
	EXPECT_EQ(last_body()["variables"], json::parse(R"({"input": {"events": [], "hasNext": true}})"));
}

// A reply the service should not give, for the operation named.
struct bad_reply_case {
	// Selects both the request that the scripted reply is meant for and the method that the loop
	// calls.
	const char *operation_name;
	json data;
	// The method name expected in the failure text, in the client's spelling and not the
	// service's.
	const char *message;
};

TEST_F(playback_client_test, replies_that_do_not_read_fail_with_bad_data_and_a_record)
{
	// A plan that reads well, so that the PlayFrom rows fail for the field under test: in the
	// first the transitionTo key is absent, in the second the status is a number. A transition may
	// be empty, but its key has to be there.
	const json plan =
		backend_peer::scenario_file("qarn/playback_api/playback_scenario.json")["playback"]["session"]["playbackPlan"];
	const std::vector<bad_reply_case> cases = {
		{"PlayFrom", {{"playFrom", {{"status", "OK"}, {"playbackPlan", plan}}}}, "play_from"},
		{"PlayFrom", {{"playFrom", {{"status", 1}, {"playbackPlan", plan}, {"transitionTo", nullptr}}}}, "play_from"},
		{"PlayFrom", {{"playFrom", nullptr}}, "play_from"},
		{"AddToQueue", {{"addToQueue", {{"status", "OK"}, {"playbackPlan", nullptr}, {"transitionTo", nullptr}}}},
		 "add_to_queue"},
		{"SetQueue", json::object(), "set_queue"},
		{"ClearQueue", {{"clearQueue", {{"status", "OK"}}}}, "clear_queue"},
		{"ReportPlayback", {{"reportPlayback", {{"status", "OK"}, {"playbackPlan", nullptr}}}},
		 "report_playback_events"},
		{"Me", {{"me", nullptr}}, "query_me"},
		{"Me", {{"me", {{"session", nullptr}}}}, "query_me"},
		{"Me", {{"me", {{"id", "c"}, {"session", {{"id", "s"}, {"settings", nullptr}}}}}}, "query_me"},
	};
	qarn_playback_event_container no_events;
	for (const bad_reply_case &c : cases) {
		SCOPED_TRACE(c.operation_name + std::string(" ") + c.data.dump());
		peer->script({{"service", "vesk"}, {"request_json", {{"operationName", c.operation_name}}},
			      {"status", 200}, {"json", {{"data", c.data}}}});
		captured_log log;
		// Plain counters serve here because the reply types differ between operations; the generic
		// lambdas accept any of them and ignore the content.
		int successes = 0;
		ret_t failure;
		int failures = 0;
		auto on_error = [&](ret_t r) {
			++failures;
			failure = std::move(r);
		};
		const std::string op = c.operation_name;
		// The final else stands for Me. A new operation in the table needs its own branch, or it
		// would call query_me and never send the request its script names.
		if (op == "PlayFrom")
			playback->play_from(qarn_playback_source_schedule_input{"s"}, false, [&](auto) { ++successes; },
					    on_error, token(), QARN_FFL);
		else if (op == "AddToQueue")
			playback->add_to_queue({"t"}, false, [&](auto) { ++successes; }, on_error, token(), QARN_FFL);
		else if (op == "SetQueue")
			playback->set_queue({"t"}, false, [&](auto) { ++successes; }, on_error, token(), QARN_FFL);
		else if (op == "ClearQueue")
			playback->clear_queue([&](auto) { ++successes; }, on_error, token(), QARN_FFL);
		else if (op == "ReportPlayback")
			playback->report_playback_events(std::nullopt, no_events, false, [&](auto) { ++successes; },
							 on_error, token(), QARN_FFL);
		else
			playback->query_me(std::nullopt, [&](auto) { ++successes; }, on_error, token(), QARN_FFL);
		// Waits for the first callback of either kind, then drains the loop before counting, so
		// that a second callback arriving late would show up in the totals.
		run_until([&] { return successes + failures > 0; });
		drain();
		EXPECT_EQ(successes, 0);
		ASSERT_EQ(failures, 1);
		EXPECT_EQ(ret_code(failure), FAIL_BAD_DATA);
		EXPECT_NE(ret_to_string(failure).find(std::string("Unable to deserialize response in ") + c.message),
			  std::string::npos)
			<< ret_to_string(failure);
		// One unreadable reply makes one error record, and that record has to carry the raw JSON,
		// since the failure given to the caller is only checked for the method name.
		const std::vector<std::string> errors = log.texts(LOG_GRAPHQL, log_severity::ERROR);
		ASSERT_EQ(errors.size(), 1U);
		EXPECT_NE(errors[0].find("Failed to get json field"), std::string::npos) << errors[0];
		EXPECT_NE(errors[0].find("Raw JSON: "), std::string::npos) << errors[0];
	}
}

TEST_F(playback_client_test, service_failures_reach_the_caller_unchanged)
{
	// The HTTP status is 200 and data is null, so the error list alone tells what happened. It
	// must win over reading the null data, which would end as FAIL_BAD_DATA and hide the service's
	// own reason.
	peer->script({{"service", "vesk"}, {"status", 200},
		      {"json", {{"data", nullptr}, {"errors", {{{"message", "no"}, {"extensions", {{"code", "FORBIDDEN"}}}}}}}}});
	auto graphql_error = std::make_shared<playback_outcome<play_from_response>>();
	playback->play_from(qarn_playback_source_schedule_input{"s"}, false, record(graphql_error),
			    record_failure(graphql_error), token(), QARN_FFL);
	finish(graphql_error);
	ASSERT_EQ(graphql_error->failures, 1);
	EXPECT_NE(ret_code(graphql_error->failure), FAIL_BAD_DATA) << ret_to_string(graphql_error->failure);

	// A report whose reply holds nothing it selected still succeeds.
	peer->script({{"service", "vesk"}, {"status", 200}, {"json", {{"data", {{"reportPlaybackPosition", nullptr}}}}}});
	auto report = std::make_shared<playback_outcome<bool>>();
	playback->report_playback_position(0, 0, 0, std::nullopt, record_done(report), record_failure(report), token(),
					   QARN_FFL);
	finish(report);
	EXPECT_EQ(report->successes, 1);

	// The device's access token is not a playback token.
	auto wrong_token = std::make_shared<playback_outcome<bool>>();
	// A default-constructed token is not refused on the device: the request goes out and the
	// service answers it with 401, which reaches the error callback.
	playback->report_volume(10, std::nullopt, record_done(wrong_token), record_failure(wrong_token),
				qarn_jwt_token(), QARN_FFL);
	finish(wrong_token);
	EXPECT_EQ(wrong_token->failures, 1);
	EXPECT_EQ(last_request().status, 401);
	// The service found that request wrong, as it should.
	expect_accepted = false;
}

TEST_F(playback_client_test, subscription_documents_are_ones_the_service_accepts)
{
	const playback_documents &d = playback_documents::get();
	// Pointers into the shared documents, so the loop sends the very strings the client holds. A
	// new subscription document has to be added to this list to be checked.
	for (const std::string *document : {&d.session_change_updates, &d.playback_plan_updates, &d.paused_updates,
					    &d.volume_updates, &d.transition_updates, &d.playback_position_updates}) {
		// Sent as an operation, the service validates it like any other;
		// the journal's problems are checked when the test ends.
		auto outcome = std::make_shared<playback_outcome<bool>>();
		// perform_graphql_operation has no token parameter; the playback token travels in the
		// options.
		qarn_graphql_operation_options options;
		options.token = token();
		playback->perform_graphql_operation(nullptr, *document, "", nullptr, options,
						    on_any_data(record_done(outcome)), forward_failure(record_failure(outcome)),
						    QARN_FFL);
		finish(outcome);
		EXPECT_EQ(last_request().status, 200) << *document;
	}
}

TEST_F(playback_client_test, without_a_live_connection_nothing_is_subscribed_or_closed)
{
	EXPECT_EQ(playback->get_connection_state(), 0);
	EXPECT_EQ(json(*playback), json::parse(R"({"vesk_connection": null})"));
	// Shared by all four callbacks below, values and errors alike: a subscription that cannot
	// start reports this through its inactive handle alone.
	int calls = 0;
	qarn_graphql_subscription handle = playback->subscribe_to_paused_updates(
		[&](paused_update_response) { ++calls; }, [&](const ret_t &) { ++calls; });
	EXPECT_FALSE(handle.is_active());
	qarn_graphql_subscription transitions = playback->subscribe_to_transition_updates(
		[&](transition_update_response) { ++calls; }, [&](const ret_t &) { ++calls; });
	EXPECT_FALSE(transitions.is_active());
	playback->close();
	// Called twice, and after close(), to hold the rule that ending a connection that does not
	// exist does nothing.
	playback->disconnect();
	playback->disconnect();
	// Callbacks may be queued on the loop, so it is drained before the count is compared with 0.
	drain();
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(playback->get_connection_state(), 0);
}

} // namespace
} // namespace qarn::test
