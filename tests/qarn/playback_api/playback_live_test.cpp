/*
 * Drives the live websocket connection of the playback object against the fixture's loopback peer,
 * from connect to disconnect. A test first tells the peer what to send, then connects and runs the
 * loop until the callbacks have moved the counters it waits for, and only then checks what came.
 * Subscribing takes effect only after the acknowledgement, so the tests wait for that before they
 * subscribe. The connection state is read as 0 with no live connection, 1 while the
 * acknowledgement is awaited and 2 after it. The budget tests reuse the same connect helper and
 * counters, with the clocks held still.
 */
#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "qarn/websocket/peer_frame_count.h"
#include "tests/qarn/playback_api/playback_service_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"

namespace qarn::test {
namespace {

using json = nlohmann::json;

// Everything the six subscriptions delivered.
struct live_events {
	std::vector<session_updated_response> sessions;
	std::vector<playback_plan_response> plans;
	std::vector<paused_update_response> pauses;
	std::vector<volume_update_response> volumes;
	std::vector<transition_update_response> transitions;
	std::vector<playback_position_update_response> positions;
	// Shared by the failure callbacks of all six subscriptions. It stays 0 when an update is
	// merely refused, since that ends no subscription.
	int failures = 0;

	// Counts delivered updates only: a refused one reaches no list, and failures are left out, so
	// a wait on this number must add its own condition for refusals.
	size_t count() const
	{
		return sessions.size() + plans.size() + pauses.size() + volumes.size() + transitions.size() +
		       positions.size();
	}
};

// The callbacks given to connect() write to the members below, so a test sees the connection's
// whole story in these counters without callbacks of its own.
class playback_live_test : public playback_service_test {
protected:
	// Returns before the acknowledgement: the caller has to run the loop until acknowledged or
	// closed moves. A token the service does not know shows up as a close, not as a failure here.
	void connect(const std::string &token_text)
	{
		playback->connect([this] { ++acknowledged; },
				  [this](const ret_t &reason) {
					  ++closed;
					  close_reason = reason;
				  },
				  token_text);
	}

	// Counters and not flags, so that a callback called twice shows as 2 and fails the check for
	// 1.
	int acknowledged = 0;
	int closed = 0;
	// True when the connection ended with a failure. It keeps the last reason, so it means
	// something only once closed has risen.
	ret_t close_reason;
};

// Wraps an event the way a subscription's result carries it: update("volumeUpdates", {{"volume",
// 35}}) gives {"data": {"volumeUpdates": {"volume": 35}}}.
json update(const char *field, json value)
{
	return {{"data", {{field, std::move(value)}}}};
}

// Eleven updates are queued over the six subscriptions; seven read and four do not. Where a list
// holds both, a good update follows the bad one, which shows that the subscription outlives the
// refusal.
TEST_F(playback_live_test, each_subscription_delivers_what_reads_and_drops_the_rest_with_a_record)
{
	const json scenario = backend_peer::scenario_file("qarn/playback_api/playback_scenario.json");
	const json item = scenario["playback"]["session"]["playbackPlan"]["items"][0];
	// The four that fail are s2, which has no token; the plan result whose data is null; paused
	// given as the number 1; and the transition whose replyTo is null. A null sessionId, skip or
	// crossfade is accepted, so s1 and t1 are delivered.
	const json updates = {
		{"sessionChangeUpdates",
		 {update("sessionChangeUpdates", {{"sessionId", nullptr}, {"token", scenario_playback_token}, {"replyTo", "s1"}}),
		  update("sessionChangeUpdates", {{"sessionId", "x"}, {"replyTo", "s2"}}),
		  update("sessionChangeUpdates", {{"sessionId", "session-2"}, {"token", "t"}, {"replyTo", "s3"}})}},
		{"playbackPlanUpdates",
		 {{{"data", nullptr}, {"errors", {{{"message", "gone"}}}}}, update("playbackPlanUpdates", {{"replyTo", "p1"}})}},
		{"pausedUpdates",
		 {update("pausedUpdates", {{"paused", 1}, {"replyTo", "x"}}),
		  update("pausedUpdates", {{"paused", true}, {"replyTo", "u1"}})}},
		{"volumeUpdates", {update("volumeUpdates", {{"volume", 35}, {"replyTo", "v1"}})}},
		{"transitionUpdates",
		 {update("transitionUpdates", {{"skip", true}, {"to", item}, {"crossfade", 3}, {"replyTo", nullptr}}),
		  update("transitionUpdates", {{"skip", nullptr}, {"to", item}, {"crossfade", nullptr}, {"replyTo", "t1"}})}},
		{"playbackPositionUpdates", {update("playbackPositionUpdates", {{"positionMs", 2500}, {"replyTo", "pos1"}})}},
	};
	// Set before connecting, because the service sends a subscription's updates as soon as it
	// subscribes.
	peer->update({{"playback", {{"updates", updates}}}});

	captured_log log;
	connect(scenario_playback_token);
	// Checked before the loop runs, so the acknowledgement cannot have been handled yet.
	EXPECT_EQ(playback->get_connection_state(), 1);
	run_until([&] { return acknowledged > 0; });
	ASSERT_EQ(acknowledged, 1) << ret_to_string(close_reason);
	EXPECT_EQ(playback->get_connection_state(), 2);
	// The status nests two values under the same key: the outer one is the connection, the inner
	// one belongs to the connection's own status and is not null while it is up.
	const json status = *playback;
	EXPECT_TRUE(status["vesk_connection"].contains("vesk_connection")) << status.dump();
	EXPECT_FALSE(status["vesk_connection"]["vesk_connection"].is_null()) << status.dump();

	live_events got;
	auto failed = [&](const ret_t &) { ++got.failures; };
	std::vector<qarn_graphql_subscription> handles;
	handles.push_back(playback->subscribe_to_session_change_updates(
		[&](session_updated_response e) { got.sessions.push_back(std::move(e)); }, failed));
	handles.push_back(playback->subscribe_to_playback_plan(
		[&](playback_plan_response e) { got.plans.push_back(std::move(e)); }, failed));
	handles.push_back(playback->subscribe_to_paused_updates(
		[&](paused_update_response e) { got.pauses.push_back(std::move(e)); }, failed));
	handles.push_back(playback->subscribe_to_volume_updates(
		[&](volume_update_response e) { got.volumes.push_back(std::move(e)); }, failed));
	handles.push_back(playback->subscribe_to_transition_updates(
		[&](transition_update_response e) { got.transitions.push_back(std::move(e)); }, failed));
	handles.push_back(playback->subscribe_to_playback_position_updates(
		[&](playback_position_update_response e) { got.positions.push_back(std::move(e)); }, failed));
	for (const qarn_graphql_subscription &handle : handles)
		EXPECT_TRUE(handle.is_active());
	// Seven is two sessions and one each of the other five. The records are awaited too, as a
	// refused update calls no callback; draining afterwards lets a surplus update arrive and break
	// the exact sizes below.
	run_until([&] { return got.count() >= 7 && log.texts(LOG_GRAPHQL, log_severity::ERROR).size() >= 4; });
	drain();

	// The sizes are asserted, not just expected, because the lines after them index into the
	// lists.
	ASSERT_EQ(got.sessions.size(), 2U);
	// The null sessionId arrives as an empty value rather than as a refusal.
	EXPECT_FALSE(got.sessions[0].session_id);
	EXPECT_TRUE(got.sessions[0].token.valid);
	EXPECT_EQ(got.sessions[1].session_id, "session-2");
	ASSERT_EQ(got.plans.size(), 1U);
	EXPECT_EQ(got.plans[0].reply_to, "p1");
	ASSERT_EQ(got.pauses.size(), 1U);
	EXPECT_TRUE(got.pauses[0].paused);
	ASSERT_EQ(got.volumes.size(), 1U);
	EXPECT_EQ(got.volumes[0].volume, 35);
	ASSERT_EQ(got.transitions.size(), 1U);
	EXPECT_EQ(got.transitions[0].reply_to, "t1");
	EXPECT_EQ(got.transitions[0].to.id, "item-1");
	ASSERT_EQ(got.positions.size(), 1U);
	// Milliseconds on the wire become nanoseconds in the response: 2500 turns into 2,500,000,000.
	EXPECT_EQ(got.positions[0].position, 2500 * NS_PER_MS);
	EXPECT_EQ(got.failures, 0);

	// The four that do not read, each logged with its path and cause.
	const std::vector<std::string> errors = log.texts(LOG_GRAPHQL, log_severity::ERROR);
	ASSERT_EQ(errors.size(), 4U);
	// Six texts for four records, looked for in all the records joined together, so the order in
	// which the subscriptions logged does not matter.
	const std::vector<std::string> causes = {
		"data.sessionChangeUpdates", "data.playbackPlanUpdates",
		"data.pausedUpdates", "type must be boolean, but is number",
		"data.transitionUpdates", "type must be string, but is null",
	};
	std::string all;
	for (const std::string &e : errors)
		all += e + "\n";
	for (const std::string &cause : causes)
		EXPECT_NE(all.find(cause), std::string::npos) << cause << " in:\n" << all;

	// The playback token went in connection_init, nowhere else.
	bool init_seen = false;
	// The peer keeps the handshake as a GET and each websocket message as a WS request. The flag
	// makes the test fail if no connection_init was recorded, when the loop alone would check
	// nothing.
	for (const backend_request &r : peer->requests("vesk"))
		if (r.method == "WS" && r.body.find("connection_init") != std::string::npos) {
			init_seen = true;
			EXPECT_EQ(json::parse(r.body)["payload"], json({{"Authorization", "Bearer " + scenario_playback_token}}));
		} else if (r.method == "GET") {
			EXPECT_EQ(r.path, "/api/playback/ws");
			EXPECT_EQ(r.header("authorization"), "");
			EXPECT_EQ(r.header("sec-websocket-protocol"), "graphql-transport-ws");
		}
	EXPECT_TRUE(init_seen);

	handles.clear();
	playback->disconnect();
	drain();
	EXPECT_EQ(playback->get_connection_state(), 0);
	EXPECT_EQ(json(*playback), json::parse(R"({"vesk_connection": null})"));
}

// Connecting again replaces the current connection. close() ends it but leaves it in the status,
// while disconnect() also removes it.
TEST_F(playback_live_test, a_new_connection_is_in_place_before_the_old_one_ends_and_close_keeps_it)
{
	// Starts at a value no state has, so a callback that never ran is told apart from one that saw
	// state 0.
	int state_seen_by_old = -1;
	playback->connect([] {}, [&](const ret_t &) { state_seen_by_old = playback->get_connection_state(); },
			  scenario_playback_token);
	connect(scenario_playback_token);
	// The loop has not run since the second connect, so the old connection's callback was called
	// inside it. The 1 it saw is the new connection, already in place and awaiting its
	// acknowledgement.
	EXPECT_EQ(state_seen_by_old, 1);
	run_until([&] { return acknowledged > 0; });
	ASSERT_EQ(acknowledged, 1) << ret_to_string(close_reason);

	playback->close();
	// Holds right after close(), before the loop runs: the close callback is called within the
	// call.
	EXPECT_EQ(closed, 1);
	drain();
	EXPECT_EQ(playback->get_connection_state(), 0);
	EXPECT_FALSE(json(*playback)["vesk_connection"].is_null());
	playback->disconnect();
	EXPECT_TRUE(json(*playback)["vesk_connection"].is_null());
}

TEST_F(playback_live_test, a_connection_the_service_refuses_ends_and_subscribes_nothing)
{
	connect("not-a-playback-token");
	int failures = 0;
	ret_t failure;
	// Subscribing before the acknowledgement fails within the call itself: the handle is inactive
	// and the failure callback has already run when it returns. The connection attempt goes on
	// regardless.
	qarn_graphql_subscription early = playback->subscribe_to_volume_updates(
		[](volume_update_response) { ADD_FAILURE() << "an update before the acknowledgement"; },
		[&](const ret_t &r) {
			++failures;
			failure = r;
		});
	EXPECT_FALSE(early.is_active());
	EXPECT_EQ(failures, 1);
	EXPECT_TRUE(ret_has_code(failure, FAIL_NOT_CONNECTED)) << ret_to_string(failure);

	run_until([&] { return closed > 0; });
	EXPECT_EQ(closed, 1);
	EXPECT_EQ(acknowledged, 0);
	EXPECT_TRUE(close_reason) << "a refusal is a failure";
	EXPECT_EQ(playback->get_connection_state(), 0);
	// The service found the connection_init wrong, as it should.
	expect_accepted = false;
}

// A service that follows the acknowledgement with a flood of frames that
// call for nothing, or of acknowledgements again: the connection ends at the
// first over the bound with one record of the flood, having connected once;
// a frame no peer may send ends it at once.
TEST_F(playback_live_test, a_service_that_floods_frames_is_ended_with_one_record)
{
	// Both numbers come from the constant, so the expected texts follow a change of the bound. The
	// reason names the bound, the record the first count over it.
	const std::string bound = std::to_string(peer_frame_count::MAX_PER_INTERVAL);
	const std::string over = std::to_string(peer_frame_count::MAX_PER_INTERVAL + 1);
	const struct {
		const char *kind;
		// The service sends text messages one by one, frames at once.
		int count;
		ret_code_t code;
		// The end's reason, as its first words.
		std::string reason;
		// The websocket's records at WARN and above, cut before their seconds.
		std::vector<std::string> records;
	} floods[] = {
		{"pong", 20000, FAIL_LIMIT, "Pong flood: the peer sent more than " + bound + " unasked pongs in ",
		 {"Pong flood: " + over + " unasked pongs from the peer"}},
		{"binary", 20000, FAIL_LIMIT, "Binary frame flood: the peer sent more than " + bound + " binary frames in ",
		 {"Binary frame flood: " + over + " binary frames from the peer"}},
		{"continuation", 20000, FAIL, "Websocket closed with code: 1002", {}},
		{"opcode", 20000, FAIL, "Websocket closed with code: 1002", {}},
		{"connection_ack", 300, FAIL_LIMIT,
		 "Connection ack flood: the peer sent more than " + bound + " repeated connection_ack messages in ",
		 {}},
	};
	// Each kind gets a connection of its own on the same fixture. The continuation and opcode rows
	// break the websocket protocol, hence close code 1002, a plain FAIL and no flood record.
	for (const auto &flood : floods) {
		SCOPED_TRACE(flood.kind);
		// The count has to exceed the bound in the rows that expect FAIL_LIMIT, or the connection
		// would not end and the wait below would not be met.
		peer->update({{"playback", {{"flood", {{"kind", flood.kind}, {"count", flood.count}}}}}});
		captured_log log;
		acknowledged = closed = 0;
		connect(scenario_playback_token);
		run_until([&] { return closed > 0; });
		ASSERT_EQ(closed, 1);
		// Holds for the connection_ack row too: repeated acknowledgements do not call the callback
		// again.
		EXPECT_EQ(acknowledged, 1);
		EXPECT_EQ(ret_code(close_reason), flood.code) << ret_to_string(close_reason);
		EXPECT_TRUE(close_reason && close_reason->get_message().starts_with(flood.reason))
			<< ret_to_string(close_reason);
		std::vector<std::string> records;
		// Only websocket records are compared, so a record under another tag does not show here. A
		// text without " in " is kept whole, as find then gives npos.
		for (const captured_log::record &record : log.records())
			if (record.tags == LOG_WEBSOCKET && record.severity >= log_severity::WARN)
				records.push_back(record.text.substr(0, record.text.find(" in ")));
		EXPECT_EQ(records, flood.records);
		playback->disconnect();
		drain();
	}
}

// The live connection's budget against the most the playback service sends:
// the updates it queued while the box was away, replayed at once right after
// the acknowledgement, keep the connection; twice the budget's burst of them
// still ends it.
class playback_live_budget_test : public playback_live_test {
protected:
	// The service's queue: count paused and volume updates in turn, the
	// results of two subscriptions.
	void queue_updates(size_t count)
	{
		// Even numbers go to paused and odd ones to volumes, so a count of 100 gives 50 of each.
		// The paused values alternate, r0 true, r2 false, r4 true, and the volume stays within 0
		// to 99: 101 gives 1.
		json paused = json::array();
		json volumes = json::array();
		for (size_t i = 0; i < count; ++i) {
			const std::string reply_to = "r" + std::to_string(i);
			if (i % 2 == 0)
				paused.push_back(update("pausedUpdates", {{"paused", i % 4 == 0}, {"replyTo", reply_to}}));
			else
				volumes.push_back(update("volumeUpdates", {{"volume", int(i % 100)}, {"replyTo", reply_to}}));
		}
		peer->update({{"playback", {{"updates", {{"pausedUpdates", paused}, {"volumeUpdates", volumes}}}}}});
	}

	// Connects and subscribes both once acknowledged: the service replays
	// its queue at each subscribe.
	void connect_and_subscribe()
	{
		connect(scenario_playback_token);
		// Also stops on a close, so that a refused connection fails the ASSERT with its reason.
		// The ASSERT leaves this helper before anything is subscribed.
		run_until([&] { return acknowledged > 0 || closed > 0; });
		ASSERT_EQ(acknowledged, 1) << ret_to_string(close_reason);
		handles.push_back(playback->subscribe_to_paused_updates([this](paused_update_response) { ++updates; },
									[this](const ret_t &) { ++ends; }));
		handles.push_back(playback->subscribe_to_volume_updates([this](volume_update_response) { ++updates; },
									[this](const ret_t &) { ++ends; }));
	}

	size_t updates = 0;
	// One for each subscription told of its end, so 2 when both are.
	int ends = 0;
	std::vector<qarn_graphql_subscription> handles;
};

TEST_F(playback_live_budget_test, a_hundred_updates_replayed_after_the_acknowledgement_keep_the_connection)
{
	// All at one moment of the budget's clock.
	held_clocks held;
	constexpr size_t QUEUED = 100;
	queue_updates(QUEUED);
	captured_log log;
	connect_and_subscribe();
	// A close ends the wait as well, so a replay that breaks the budget fails the checks below
	// instead of waiting for updates that cannot come.
	run_until([&] { return updates == QUEUED || closed > 0; });
	EXPECT_EQ(updates, QUEUED);
	EXPECT_EQ(closed, 0) << ret_to_string(close_reason);
	EXPECT_EQ(ends, 0);
	EXPECT_EQ(playback->get_connection_state(), 2);
	for (const captured_log::record &record : log.records()) {
		if (record.tags == LOG_GRAPHQL || record.tags == LOG_WEBSOCKET) {
			EXPECT_LT(record.severity, log_severity::WARN) << record.text;
		}
	}
	handles.clear();
	playback->disconnect();
	drain();
}

// The same replay at twice the burst is more than a service sends: the
// connection ends past the budget, each subscriber told once.
TEST_F(playback_live_budget_test, a_replay_past_the_budget_ends_the_connection)
{
	// The budget fills again only as the held clocks move.
	held_clocks held;
	// Taken from the connection's own constant, so the replay stays at twice the budget when that
	// changes.
	const size_t burst = qarn_graphql_connection_ws::MESSAGE_BUDGET.burst;
	queue_updates(2 * burst);
	connect_and_subscribe();
	run_until([&] { return closed > 0; });
	EXPECT_EQ(closed, 1);
	EXPECT_EQ(ret_code(close_reason), FAIL_LIMIT) << ret_to_string(close_reason);
	EXPECT_TRUE(close_reason && close_reason->get_message().starts_with("Message flood: the peer sent more than " +
									      std::to_string(burst) + " messages at once"))
		<< ret_to_string(close_reason);
	// Each delivered update used up one message of the burst, and nothing refills it while the
	// clocks stand still.
	EXPECT_LE(updates, burst);
	EXPECT_EQ(ends, 2);
	handles.clear();
	playback->disconnect();
	drain();
}

} // namespace
} // namespace qarn::test
