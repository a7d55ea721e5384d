// The graphql-transport-ws connection against the protocol's reference
// server over TLS on loopback.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "qarn/log/json_log.h"
#include "qarn/websocket/peer_frame_count.h"
#include "tests/qarn/graphql_ws/graphql_ws_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/nested_json.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace qarn {
namespace {

using std::chrono::milliseconds;

// Runs one GraphQL subscription connection after another and checks each from three sides: the
// calls the subscriber gets, the ack and close counts the owner gets, and the RECV, CLOSE and
// WSPING lines the server process prints. A test connects, subscribes, provokes the server, then
// runs the loop until a count moves or a line appears. The counts and the connection pointer are
// members shared by the whole test, so tests that connect in rounds zero the counts they wait on,
// and most drop the connection before the next round. Tests about rates and pings hold the clocks,
// which makes elapsed time exact.
constexpr const char *volume_updates = "subscription VolumeUpdates { volumeUpdates { volume replyTo } }";
// The server completes the volume query after two payloads, while this one delivers a payload and
// stays open. Tests that need a subscription still live when something else happens therefore use
// this one.
constexpr const char *paused_updates = "subscription PausedUpdates { pausedUpdates { paused replyTo } }";

class GraphqlTransportWs : public test::graphql_ws_test {};

TEST_F(GraphqlTransportWs, ConnectionInitCarriesTheAuthorizationPayload)
{
	connect_acknowledged();
	EXPECT_TRUE(connection->is_connected());
	EXPECT_FALSE(connection->is_connecting());
	// The match is on text, so member order counts: keys stand sorted, payload before type.
	EXPECT_TRUE(server_printed(R"(RECV {"payload":{"Authorization":"Bearer good-token"},"type":"connection_init"})"));

	// The server line above holds the real token; the status has to keep the member's name and
	// mask its value. The search through the whole dump at the end also catches a token that slips
	// out by another member, such as the nested websocket options.
	const nlohmann::json status = connection->status_json();
	EXPECT_EQ(status["url"], test::graphql_ws_test::secure_url());
	EXPECT_EQ(status["connection_init_payload"], nlohmann::json::parse(R"({"Authorization":"[REDACTED]"})"));
	EXPECT_EQ(status["is_connected"], true);
	EXPECT_EQ(status["subscriptions"], 0);
	EXPECT_EQ(status["websocket"]["websocket_state_"], "CONNECTED");
	EXPECT_EQ(status["websocket"]["connect_options_"]["subprotocol"], "graphql-transport-ws");
	// ISO 8601 durations: 30 seconds between pings and 15 seconds to wait for a pong.
	EXPECT_EQ(status["websocket"]["connect_options_"]["ping_options"],
		  nlohmann::json::parse(R"({"ping_interval":"PT30S","pong_timeout":"PT15S"})"));
	EXPECT_EQ(status.dump().find("good-token"), std::string::npos);
}

TEST_F(GraphqlTransportWs, SubscriptionsDeliverTheirUpdatesUntilTheServerCompletes)
{
	connect_acknowledged();
	auto volume = std::make_shared<test::subscription_events>();
	// The handle has to be kept in a variable: destroying it ends the subscription, so a discarded
	// result would cancel the query at once.
	qarn_graphql_subscription handle = subscribe(volume_updates, volume);
	EXPECT_EQ(handle.get_id(), 1);
	EXPECT_TRUE(handle.is_active());
	// Waiting for the end rather than for a payload means both payloads are in when they are
	// counted.
	ASSERT_TRUE(run_loop_until([&] { return volume->ends > 0; }));
	ASSERT_EQ(volume->payloads.size(), 2u);
	EXPECT_EQ(volume->payloads[1], nlohmann::json::parse(R"({"data":{"volumeUpdates":{"volume":20,"replyTo":"v2"}}})"));
	EXPECT_EQ(volume->ends, 1);
	// An end by the server's complete message carries an empty result; only a failure sets one.
	EXPECT_FALSE(volume->result);
	EXPECT_FALSE(handle.is_active());
	EXPECT_TRUE(server_printed(R"(RECV {"id":"1","payload":{"query":")" + std::string(volume_updates) +
				   R"(","variables":{}},"type":"subscribe"})"));

	// The next one is "2", and variables travel as an object of texts.
	auto paused = std::make_shared<test::subscription_events>();
	qarn_graphql_subscription second = subscribe(paused_updates, paused, {{"reason", "test"}});
	// Ids go on counting after a subscription has ended: 1 is not handed out again, so a late
	// message for it cannot reach the new subscriber.
	EXPECT_EQ(second.get_id(), 2);
	ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
	EXPECT_TRUE(server_printed(R"(RECV {"id":"2","payload":{"query":")" + std::string(paused_updates) +
				   R"(","variables":{"reason":"test"}},"type":"subscribe"})"));
}

TEST_F(GraphqlTransportWs, DroppingAHandleUnsubscribes)
{
	connect_acknowledged();
	auto paused = std::make_shared<test::subscription_events>();
	auto handle = std::make_unique<qarn_graphql_subscription>(subscribe(paused_updates, paused));
	ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
	EXPECT_EQ(connection->status_json()["subscriptions"], 1);
	// The end callback runs inside the handle's destructor and the count drops with it, so the
	// next three checks need no run of the loop. Only the complete message has to travel, hence
	// the wait for the server.
	handle.reset();
	EXPECT_EQ(paused->ends, 1);
	EXPECT_FALSE(paused->result);
	EXPECT_EQ(connection->status_json()["subscriptions"], 0);
	EXPECT_TRUE(wait_for_server(R"(RECV {"id":"1","type":"complete"})"));

	// A handle moved over a live one leaves that one live and sends nothing.
	auto first = std::make_shared<test::subscription_events>();
	auto second = std::make_shared<test::subscription_events>();
	qarn_graphql_subscription kept = subscribe(paused_updates, first);
	// The first subscription has id 2 and the second id 3. After the assignment no handle names id
	// 2 any more, yet it still gets its payload and still counts in the status.
	kept = subscribe(paused_updates, second);
	ASSERT_TRUE(run_loop_until([&] { return !first->payloads.empty() && !second->payloads.empty(); }));
	EXPECT_EQ(connection->status_json()["subscriptions"], 2);
	EXPECT_FALSE(server_printed(R"(RECV {"id":"2","type":"complete"})"));
	// A "next" for a subscription that has ended is dropped without a word.
	server_sends(R"({"id":"1","type":"next","payload":{"data":{}}})");
	// Time for a close to arrive if the late message for id 1 were taken as a protocol error.
	run_loop_for(milliseconds(100));
	EXPECT_EQ(closes, 0);
}

TEST_F(GraphqlTransportWs, ServerErrorsReachTheSubscriberWithTheirMessages)
{
	connect_acknowledged();
	auto invalid = std::make_shared<test::subscription_events>();
	auto refused = std::make_shared<test::subscription_events>();
	qarn_graphql_subscription a = subscribe("subscription { nope }", invalid);
	qarn_graphql_subscription b = subscribe("subscription Refused { volumeUpdates { volume } }", refused);
	// Both callbacks must have run before either result is read, as the two refusals may arrive in
	// either order.
	ASSERT_TRUE(run_loop_until([&] { return invalid->ends > 0 && refused->ends > 0; }));
	ASSERT_TRUE(invalid->result);
	EXPECT_EQ(invalid->result->get_code(), FAIL_BAD_DATA);
	EXPECT_EQ(invalid->result->get_message(), "Cannot query field \"nope\" on type \"Subscription\".");
	// The last error heads the chain.
	ASSERT_TRUE(refused->result);
	EXPECT_EQ(refused->result->get_message(), "SECOND: second refusal");
	ASSERT_TRUE(refused->result->get_cause());
	EXPECT_EQ(refused->result->get_cause()->get_message(), "FIRST: first refusal");
	// An error message ends the subscription it names and leaves the connection to the others.
	EXPECT_TRUE(connection->is_connected());
}

TEST_F(GraphqlTransportWs, ExecuteGivesOneResultAndAServerPingIsAnswered)
{
	connect_acknowledged();
	std::vector<nlohmann::json> results;
	int errors = 0;
	// Unlike subscribe, the call's result is not kept here: the operation lives until its one
	// result or its error arrives.
	connection->execute(
		"mutation { ping }", {}, [&](const nlohmann::json &payload) { results.push_back(payload); },
		[&](const ret_t &) { ++errors; });
	ASSERT_TRUE(run_loop_until([&] { return !results.empty(); }));
	EXPECT_TRUE(wait_for_server(R"(RECV {"type":"pong"})"));
	// Keeps the loop running past the first result, so that a second delivery of it would show up
	// in the vector.
	run_loop_for(milliseconds(50));
	EXPECT_EQ(results, std::vector<nlohmann::json>{nlohmann::json::parse(R"({"data":{"ping":true}})")});
	EXPECT_EQ(errors, 0);
	EXPECT_EQ(connection->status_json()["subscriptions"], 0);

	// A refused query calls only the error callback: results still holds the one entry from the
	// mutation above.
	connection->execute("query { nope }", {}, [&](const nlohmann::json &payload) { results.push_back(payload); },
			    [&](const ret_t &) { ++errors; });
	ASSERT_TRUE(run_loop_until([&] { return errors > 0; }));
	EXPECT_EQ(results.size(), 1u);
}

TEST_F(GraphqlTransportWs, ServerCloseReachesEverySubscriptionAndTheOwner)
{
	// Even 1000, the websocket code for a normal closure, has to reach the owner and the
	// subscriber as an error, because it was the server that ended the connection.
	for (const int code : {1000, 1001, 1011, 4400, 4401, 4403, 4406, 4408, 4409, 4429, 4499, 4500}) {
		SCOPED_TRACE(code);
		// A count left over from the last round would satisfy the waits below before anything had
		// happened.
		acks = closes = 0;
		connect_acknowledged();
		auto paused = std::make_shared<test::subscription_events>();
		qarn_graphql_subscription handle = subscribe(paused_updates, paused);
		// Variables are texts: the code goes into the document.
		connection->execute("mutation { closeConnection(code: " + std::to_string(code) + ", reason: \"bye\") }",
				    {}, [](const nlohmann::json &) {}, [](const ret_t &) {});
		ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
		// The message gives the code alone; the reason "bye" sent with it does not appear.
		const std::string expected = "Got WSLAY_CONNECTION_CLOSE: Code=" + std::to_string(code);
		ASSERT_TRUE(closed_with);
		EXPECT_EQ(closed_with->get_message(), expected);
		EXPECT_EQ(paused->ends, 1);
		ASSERT_TRUE(paused->result);
		EXPECT_EQ(paused->result->get_message(), expected);
		EXPECT_FALSE(connection->is_connected());
		EXPECT_FALSE(connection->is_connecting());
		// Closed for good: nothing more starts.
		auto late = std::make_shared<test::subscription_events>();
		// The failure is reported before subscribe returns, which is why the result can be read on
		// the next line without running the loop.
		EXPECT_FALSE(subscribe(paused_updates, late).is_active());
		EXPECT_EQ(ret_code(late->result), FAIL_NOT_CONNECTED);
		connection.reset();
		// Dropping a connection that has already reported its close must not report it again.
		EXPECT_EQ(closes, 1);
	}
}

TEST_F(GraphqlTransportWs, WrongTokenIsForbidden)
{
	connect("stale-token");
	ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
	// Refusal comes in place of the acknowledgement, so the owner hears of a close without ever
	// having heard of a connection.
	EXPECT_EQ(acks, 0);
	EXPECT_EQ(closed_with->get_message(), "Got WSLAY_CONNECTION_CLOSE: Code=4403");
}

TEST_F(GraphqlTransportWs, RefusedSubprotocolIsClosedByTheServer)
{
	qarn_connect_options options;
	options.subprotocol = "graphql-ws";
	// Opens a bare websocket with no GraphQL connection on top, since the subprotocol is what is
	// being varied. One open before the close shows that the websocket handshake itself succeeds
	// and the server refuses only afterwards.
	auto events = open(secure_url(), options);
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	EXPECT_EQ(events->opens, 1);
	ASSERT_TRUE(events->reason);
	EXPECT_EQ(events->reason->get_message(), "Got WSLAY_CONNECTION_CLOSE: Code=4406");
}

TEST_F(GraphqlTransportWs, ServerThatNeverAnswersTheInitLeavesItConnecting)
{
	connect("never");
	// Once the server has printed the init, the acknowledgement is the only thing the connection
	// still waits for.
	ASSERT_TRUE(run_loop_until([&] { return server_printed(R"(RECV {"payload":{"Authorization":"Bearer never"},"type":"connection_init"})"); }));
	run_loop_for(milliseconds(200));
	EXPECT_TRUE(connection->is_connecting());
	EXPECT_FALSE(connection->is_connected());
	auto early = std::make_shared<test::subscription_events>();
	// A subscription made before the acknowledgement is not queued. It fails inside the call: the
	// handle is inactive with id 0, and the callback already holds the error.
	qarn_graphql_subscription handle = subscribe(paused_updates, early);
	EXPECT_FALSE(handle.is_active());
	EXPECT_EQ(handle.get_id(), 0);
	ASSERT_TRUE(early->result);
	EXPECT_EQ(early->result->get_code(), FAIL_NOT_CONNECTED);
	EXPECT_EQ(early->result->get_message(), "Not connected");

	connection->close();
	EXPECT_EQ(closes, 1) << "close reports before it returns";
	// A close the owner asked for carries an empty result, unlike one that comes from the server.
	EXPECT_FALSE(closed_with);
	EXPECT_FALSE(connection->is_connecting());
	// A second close is a no-op: the owner has had its one report.
	connection->close();
	EXPECT_EQ(closes, 1);
}

TEST_F(GraphqlTransportWs, ProtocolErrorsCloseWith4400AndTheReason)
{
	struct broken {
		const char *message;
		const char *reason;
	};
	for (const broken &c : {
		     // "[1,2]" is valid JSON but no object, so it counts as a message without a type
		     // rather than as unreadable. An id must be a text that reads as a 32-bit integer to
		     // its end: "1x" has a rest, the bare number 1 is no text, the empty text has no
		     // digits, and 99999999999 lies beyond 2147483647.
		     broken{"not json", "Invalid message"},
		     broken{"[1,2]", "Message without type"},
		     broken{R"({"type":7})", "Message without type"},
		     broken{R"({"type":"bogus"})", "Invalid message type"},
		     broken{R"({"type":"next","id":"1x","payload":{}})", "Next message without valid subscription ID"},
		     broken{R"({"type":"next","id":1,"payload":{}})", "Next message without valid subscription ID"},
		     broken{R"({"type":"next","id":"1"})", "Next message without payload"},
		     broken{R"({"type":"complete","id":""})", "Complete message without valid subscription ID"},
		     broken{R"({"type":"error","id":"99999999999"})", "Error message without valid subscription ID"},
	     }) {
		SCOPED_TRACE(c.message);
		acks = closes = 0;
		// Several rounds expect the same CLOSE line, so the mark moves to the end of the output so
		// far; a line from an earlier round must not count for this one.
		output_at_start = server->process.output().size();
		connect_acknowledged();
		auto paused = std::make_shared<test::subscription_events>();
		qarn_graphql_subscription handle = subscribe(paused_updates, paused);
		// With a payload in, id 1 is live on both sides. The messages that name it are then wrong
		// only in the one respect under test.
		ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
		server_sends(c.message);
		ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
		ASSERT_TRUE(closed_with);
		EXPECT_EQ(closed_with->get_code(), FAIL_BAD_DATA);
		EXPECT_EQ(closed_with->get_message(), c.reason);
		EXPECT_EQ(ret_code(paused->result), FAIL_BAD_DATA);
		// A close frame with the protocol's code, not a text message.
		EXPECT_TRUE(wait_for_server("CLOSE 4400 " + std::string(c.reason)));
		connection.reset();
	}
}

// A text that does not read cannot be masked member by member: its records
// show its length and first bytes, never what it carries.
TEST_F(GraphqlTransportWs, UnreadableMessageIsLoggedWithoutWhatItCarries)
{
	const std::string carried = "playback-token-k2Jq9Z";
	// Four braces open here and only two close, so the text does not parse although it starts like
	// an ordinary next message.
	const std::string text =
		R"({"type":"next","id":"1","payload":{"data":{"sessionChange":{"token":")" + carried + R"("}})";
	connect_acknowledged();
	// The test's own request to the server carries the text: not watched.
	server_sends(text);
	test::captured_log log;
	ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
	// The quoted beginning is 16 bytes long: the brace, "type", the colon, "next", the comma and
	// one quote. The token starts well after that.
	const std::string shown = std::to_string(text.size()) + " bytes beginning '{\"type\":\"next\",\"'";
	const std::vector<std::string> warnings = log.texts(LOG_GRAPHQL, log_severity::WARN);
	ASSERT_FALSE(warnings.empty());
	EXPECT_EQ(warnings.front(), "Invalid message string: " + shown);
	// Looks through the records of all tags and severities, not just the warnings checked above.
	for (const test::captured_log::record &record : log.records())
		EXPECT_EQ(record.text.find(carried), std::string::npos) << record.text;
}

// Writing a value nested this deep would take more stack than the player
// has: such a message ends the connection as any unreadable one does.
TEST_F(GraphqlTransportWs, MessageNestedWithoutEndIsBadDataAndThePlayerLives)
{
	const std::string arrays = test::nested_arrays(test::DEEP_NESTING);
	const std::string objects = test::nested_objects(test::DEEP_NESTING);
	// Nesting is tried as the whole message and inside the payload of otherwise valid next and
	// error messages. Those two name a live subscription, yet they must not be delivered or end
	// only that subscription: the text is refused as a whole.
	for (const std::string &text : {arrays, objects, R"({"type":"next","id":"1","payload":)" + arrays + "}",
					R"({"type":"error","id":"1","payload":)" + objects + "}"}) {
		// The texts are huge, so the trace shows only enough to tell the four apart.
		SCOPED_TRACE(text.substr(0, 30));
		acks = closes = 0;
		output_at_start = server->process.output().size();
		connect_acknowledged();
		auto paused = std::make_shared<test::subscription_events>();
		qarn_graphql_subscription handle = subscribe(paused_updates, paused);
		ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
		test::captured_log log;
		server_sends(text);
		ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
		EXPECT_EQ(ret_code(closed_with), FAIL_BAD_DATA);
		EXPECT_EQ(ret_code(paused->result), FAIL_BAD_DATA);
		EXPECT_TRUE(wait_for_server("CLOSE 4400 Invalid message"));
		const std::vector<std::string> warnings = log.texts(LOG_GRAPHQL, log_severity::WARN);
		ASSERT_FALSE(warnings.empty());
		// The size is that of the full text, while only its first 16 bytes are quoted, so the
		// record stays short however long the message was.
		EXPECT_EQ(warnings.front(), "Invalid message string: " + std::to_string(text.size()) + " bytes beginning '" +
						    text.substr(0, 16) + "'");
		connection.reset();
	}
}

// Messages that call for nothing of their own, and how their counts are told.
struct stray_kind {
	const char *message;
	// Heads the flood texts, as in "Ping message flood: ...". Stray next and complete messages go
	// by the same name.
	const char *name;
	// Used as it stands in the flood texts, and with a capital first letter in the count logged at
	// the connection's end.
	const char *plural;
	// Severity of that final count only. A flood is recorded at WARN or above whatever the kind.
	log_severity severity;
};

// Id 77 reads as a valid id but belongs to nobody, as the rounds using this table open only
// subscription 1. The last entry is a repeat because the connection has been acknowledged before
// it is sent.
constexpr stray_kind stray_kinds[] = {
	{R"({"type":"error","id":"77","payload":[{"message":"gone"}]})", "Error message", "error messages of no subscription",
	 log_severity::WARN},
	{R"({"type":"next","id":"77","payload":{"data":{}}})", "Unknown subscription",
	 "next and complete messages of no subscription", log_severity::INFO},
	{R"({"type":"complete","id":"77"})", "Unknown subscription", "next and complete messages of no subscription",
	 log_severity::INFO},
	{R"({"type":"ping"})", "Ping message", "ping messages", log_severity::DEBUG},
	{R"({"type":"pong"})", "Pong message", "unasked pong messages", log_severity::DEBUG},
	{R"({"type":"connection_ack"})", "Connection ack", "repeated connection_ack messages", log_severity::INFO},
};

// The records of the connection and its websocket at WARN and above.
std::vector<std::string> warnings(test::captured_log &log)
{
	// Gathers the texts in the order they were logged, so that front() in the failure messages is
	// the earliest.
	std::vector<std::string> found;
	for (const test::captured_log::record &record : log.records())
		if ((record.tags == LOG_GRAPHQL || record.tags == LOG_WEBSOCKET) && record.severity >= log_severity::WARN)
			found.push_back(record.text);
	return found;
}

TEST_F(GraphqlTransportWs, AFloodOfMessagesThatCallForNothingEndsTheConnectionWithOneRecord)
{
	// With the clocks standing still the whole burst falls into one interval however slow the
	// machine is, and the elapsed time in the texts is exactly "0.0 s".
	test::held_clocks held;
	const std::string bound = std::to_string(peer_frame_count::MAX_PER_INTERVAL);
	// The two texts give different numbers: the close result says the peer sent more than the
	// bound, while the log record counts the message that went over it, one more.
	const std::string over = std::to_string(peer_frame_count::MAX_PER_INTERVAL + 1);
	for (const stray_kind &kind : stray_kinds) {
		SCOPED_TRACE(kind.message);
		acks = closes = 0;
		output_at_start = server->process.output().size();
		connect_acknowledged();
		auto paused = std::make_shared<test::subscription_events>();
		qarn_graphql_subscription handle = subscribe(paused_updates, paused);
		ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
		test::captured_log log;
		// A few past the kind's bound, short of the connection's budget.
		server_sends(kind.message, int(peer_frame_count::MAX_PER_INTERVAL) + 10);
		ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
		// Matters most for the connection_ack round: the repeats must not tell the owner again
		// that it is connected.
		EXPECT_EQ(acks, 1);
		ASSERT_EQ(ret_code(closed_with), FAIL_LIMIT);
		EXPECT_EQ(closed_with->get_message(), std::string(kind.name) + " flood: the peer sent more than " + bound +
							      " " + kind.plural + " in 0.0 s");
		EXPECT_EQ(ret_code(paused->result), FAIL_LIMIT);
		// The server is told one general reason for all kinds; which kind it was stays in the
		// result and the log here.
		EXPECT_TRUE(wait_for_server("CLOSE 4400 Message flood"));
		const std::vector<std::string> found = warnings(log);
		EXPECT_EQ(std::ranges::count(found, std::string(kind.name) + " flood: " + over + " " + kind.plural +
							   " from the peer in 0.0 s"),
			  1);
		// Leaves room for the flood record and one more, against a burst of more than
		// MAX_PER_INTERVAL messages.
		EXPECT_LE(found.size(), 2u) << found.size() << " records, the first " << found.front();
		connection.reset();
	}
}

// Every kind a peer may flood a live subscription with, those that call for
// something among them: the connection ends past its rate (the kind's
// bound or the connection's budget, whichever the read reaches first) with
// a handful of records, and what the flood reached is bounded.
TEST_F(GraphqlTransportWs, AFloodOfAnyKindEndsTheConnectionWithAHandfulOfRecords)
{
	test::held_clocks held;
	const size_t burst = qarn_graphql_connection_ws::MESSAGE_BUDGET.burst;
	// These name the live id 1, unlike the strays in the table above. A next is delivered to the
	// subscriber, while the first error or complete ends the subscription and turns the rest of
	// the burst into strays.
	for (const char *message : {
		     R"({"type":"next","id":"1","payload":{"data":{"pausedUpdates":{"paused":true,"replyTo":"p1"}}}})",
		     R"({"type":"pong"})",
		     R"({"type":"ping"})",
		     R"({"type":"connection_ack"})",
		     R"({"type":"error","id":"1","payload":[{"message":"gone"}]})",
		     R"({"type":"complete","id":"1"})",
	     }) {
		SCOPED_TRACE(message);
		acks = closes = 0;
		output_at_start = server->process.output().size();
		connect_acknowledged();
		auto paused = std::make_shared<test::subscription_events>();
		qarn_graphql_subscription handle = subscribe(paused_updates, paused);
		ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
		test::captured_log log;
		server_sends(message, 2000);
		ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
		EXPECT_EQ(ret_code(closed_with), FAIL_LIMIT) << ret_to_string(closed_with);
		EXPECT_EQ(acks, 1) << "only the first acknowledgement connects";
		// The subscription's genuine first payload is included in this size, so the flood itself
		// delivers fewer than burst.
		EXPECT_LE(paused->payloads.size(), burst);
		// In the error and complete rounds the first message of the flood has already ended the
		// subscription; the close that follows must not report a second end.
		EXPECT_EQ(paused->ends, 1);
		const std::vector<std::string> lines = server_lines();
		// For the ping round: replies stop once the kind's bound is passed, so 2000 pings draw at
		// most MAX_PER_INTERVAL + 1 pongs. The other rounds meet the limit easily.
		EXPECT_LE(std::ranges::count(lines, std::string(R"(RECV {"type":"pong"})")),
			  std::ptrdiff_t(peer_frame_count::MAX_PER_INTERVAL) + 1);
		// At most the subscription's error, the kind's flood, the
		// connection's and its end.
		const std::vector<std::string> found = warnings(log);
		EXPECT_LE(found.size(), 4u) << found.size() << " records, the first " << found.front();
		connection.reset();
	}
}

// A late message or two is the protocol's race with the end of a
// subscription: the connection stays, and its end tells how many came.
TEST_F(GraphqlTransportWs, AStrayMessageOrTwoKeepsTheConnection)
{
	for (const stray_kind &kind : stray_kinds) {
		SCOPED_TRACE(kind.message);
		acks = closes = server_sent = 0;
		connect_acknowledged();
		auto paused = std::make_shared<test::subscription_events>();
		qarn_graphql_subscription handle = subscribe(paused_updates, paused);
		ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
		test::captured_log log;
		server_sends(kind.message, 2);
		// The reply that moves server_sent follows the two strays on the same connection, so they
		// have been read by the time the checks run.
		ASSERT_TRUE(run_loop_until([&] { return server_sent > 0; }));
		EXPECT_EQ(closes, 0);
		EXPECT_TRUE(handle.is_active());
		EXPECT_TRUE(warnings(log).empty()) << warnings(log).front();
		// The counts are logged when the connection goes, so the log has to be read after this
		// line and the capture has to outlive it.
		connection.reset();
		std::string plural = kind.plural;
		// Turns "ping messages" into "Ping messages", as the text starts the record. The cast to
		// unsigned char is needed because toupper is undefined for negative values other than EOF.
		plural[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(plural[0])));
		const std::vector<std::string> told = log.texts(LOG_GRAPHQL, kind.severity);
		// The clocks run freely in this test, so the time after "2 in " varies and only the
		// beginning is compared.
		EXPECT_EQ(std::ranges::count_if(
				  told, [&](const std::string &t) { return t.starts_with(plural + " from the peer: 2 in "); }),
			  1);
	}
}

// The server's end of an operation this side has ended already crosses
// this side's end: no stray.
TEST_F(GraphqlTransportWs, TheServersEndOfAnOperationEndedHereIsNoStray)
{
	connect_acknowledged();
	test::captured_log log;
	// Each reply ends its operation here; the server's end follows it, and
	// each later reply follows that end.
	for (int sent = 1; sent <= 3; ++sent) {
		server_sends("{\"type\":\"pong\"}");
		// Waits for each reply before the next request, so that the server's end of one operation
		// is read before the next reply arrives.
		ASSERT_TRUE(run_loop_until([&] { return server_sent == sent; }));
	}
	// Strays are counted silently and told at the end, so the connection has to go before the
	// records can prove there were none.
	connection.reset();
	for (const test::captured_log::record &record : log.records())
		EXPECT_EQ(record.text.find("of no subscription"), std::string::npos) << record.text;
}

// The record of an error names its subscription's message, cut.
TEST_F(GraphqlTransportWs, AnErrorIsLoggedOnceOfItsSubscriptionAndCut)
{
	connect_acknowledged();
	auto paused = std::make_shared<test::subscription_events>();
	qarn_graphql_subscription handle = subscribe(paused_updates, paused);
	ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
	const std::string long_text(100000, 'x');
	test::captured_log log;
	server_sends(R"({"type":"error","id":"1","payload":[{"message":")" + long_text + R"("}]})");
	ASSERT_TRUE(run_loop_until([&] { return paused->ends > 0; }));
	ASSERT_EQ(ret_code(paused->result), FAIL_BAD_DATA);
	// The subscriber's message is cut as well as the log record: LOG_TEXT_MAX_BYTES bytes of the
	// 100000, then the mark.
	EXPECT_EQ(paused->result->get_message(), long_text.substr(0, LOG_TEXT_MAX_BYTES) + "... (truncated)");
	const std::vector<std::string> found = warnings(log);
	ASSERT_EQ(found.size(), 1u);
	// The message was sent with type first but is recorded with id first: the record holds the
	// parsed value written out in key order, not the raw text.
	EXPECT_TRUE(found[0].starts_with(R"(Error: {"id":"1","payload":[{"message":"xxx)")) << found[0].substr(0, 60);
	// The 100 bytes over the limit make room for the "Error: " in front and the mark that shows
	// the cut.
	EXPECT_LE(found[0].size(), LOG_TEXT_MAX_BYTES + 100);
	EXPECT_TRUE(connection->is_connected());
}

TEST_F(GraphqlTransportWs, IdsMayCarryBlanksAndASign)
{
	connect_acknowledged();
	auto paused = std::make_shared<test::subscription_events>();
	qarn_graphql_subscription handle = subscribe(paused_updates, paused);
	ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
	// Blanks around the number and a plus sign are accepted, so " +1 " reads as 1 and reaches the
	// live subscription, whereas "1x" is refused in the protocol error test.
	server_sends(R"({"type":"next","id":" +1 ","payload":{"data":{"extra":true}}})");
	ASSERT_TRUE(run_loop_until([&] { return paused->payloads.size() == 2; }));
	EXPECT_EQ(paused->payloads[1], nlohmann::json::parse(R"({"data":{"extra":true}})"));
	EXPECT_EQ(closes, 0);
}

TEST_F(GraphqlTransportWs, PingFramesKeepAnIdleConnection)
{
	test::held_clocks held;
	connect_acknowledged();
	test::captured_log log;
	// Makes the ping due at once instead of after 30 real seconds.
	advance_clocks(qarn_graphql_connection_ws::PING_INTERVAL);
	EXPECT_TRUE(wait_for_server("WSPING"));
	// The pong has to be in before the clocks move on.
	ASSERT_TRUE(run_loop_until([&] {
		const auto infos = log.texts(LOG_WEBSOCKET, log_severity::INFO);
		return std::find(infos.begin(), infos.end(), "WSLAY_PONG") != infos.end();
	}));
	// Moves to the deadline of the ping just answered. Had the pong not been taken into account,
	// the connection would be closed while the loop runs below.
	advance_clocks(qarn_graphql_connection_ws::PONG_TIMEOUT);
	run_loop_for(milliseconds(100));
	EXPECT_EQ(closes, 0);
	EXPECT_TRUE(connection->is_connected());
}

TEST_F(GraphqlTransportWs, CredentialsNeverGoInTheClear)
{
	connect("good-token", plain_url());
	ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
	ASSERT_TRUE(closed_with);
	EXPECT_EQ(closed_with->get_code(), FAIL_UNSUPPORTED);
	// 1006 is the websocket code for a connection that ended without a close frame, so the server
	// saw it dropped rather than closed by the protocol.
	EXPECT_TRUE(wait_for_server("CLOSE 1006 "));
	// Proves that nothing was sent before the drop: had the init gone out, the token would have
	// crossed the wire in the clear.
	for (const std::string &line : server_lines())
		EXPECT_FALSE(line.starts_with("RECV")) << line;

	// Without credentials the clear connection is fine (and refused).
	acks = closes = 0;
	connect("", plain_url());
	ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
	// An empty token leaves the Authorization member out altogether, which is why the payload is
	// an empty object. The refusal that follows is the server's, not this side's.
	EXPECT_TRUE(server_printed(R"(RECV {"payload":{},"type":"connection_init"})"));
	EXPECT_EQ(closed_with->get_message(), "Got WSLAY_CONNECTION_CLOSE: Code=4403");
}

TEST_F(GraphqlTransportWs, ServerCertificateIsVerified)
{
	// The certificate names localhost, not the address.
	connect("good-token", secure_url("127.0.0.1"));
	ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
	// The handshake fails before an init can go out, so there is nothing for the server to
	// acknowledge.
	EXPECT_EQ(acks, 0);
	EXPECT_TRUE(ret_has_code(closed_with, FAIL_SSL_ERROR)) << ret_to_string(closed_with);

	// "https" is as secure as "wss".
	acks = closes = 0;
	connect("good-token", "https://localhost:" + std::to_string(server->port) + "/api/playback/ws");
	// Waiting for either count lets a failed connection end the wait at once and show as a missing
	// ack, not as a timeout.
	ASSERT_TRUE(run_loop_until([&] { return acks > 0 || closes > 0; }));
	EXPECT_EQ(acks, 1);
}

TEST_F(GraphqlTransportWs, ConnectsThroughTheConfiguredProxy)
{
	test::tinyproxy_server proxy(server->dir.path());
	// A proxy in the clear is taken from a start argument only.
	app->get_config().set_string(config_level::ARGUMENT, "http://127.0.0.1:" + std::to_string(proxy.port()),
				     "proxy_server", nullptr);
	connect_acknowledged();
	auto volume = std::make_shared<test::subscription_events>();
	qarn_graphql_subscription handle = subscribe(volume_updates, volume);
	ASSERT_TRUE(run_loop_until([&] { return volume->ends > 0; }));
	EXPECT_EQ(volume->payloads.size(), 2u);
	const std::string proxy_log =
		test::read_text(server->dir / ("tinyproxy-" + std::to_string(proxy.port()) + ".out"));
	// The checks above would pass on a direct connection too; only the proxy's own log shows that
	// the traffic went through it.
	EXPECT_NE(proxy_log.find("CONNECT localhost:" + std::to_string(server->port)), std::string::npos) << proxy_log;
	// The connection runs through a proxy that is local to this test, so it goes first. The
	// setting is put back afterwards because it belongs to the app.
	connection.reset();
	app->get_config().set_string(config_level::ARGUMENT, "", "proxy_server", nullptr);
}

// Each place the owner may drop the connection from; ASan sees any use of
// what was freed.
TEST_F(GraphqlTransportWs, OwnerMayDropTheConnectionFromInsideItsCallbacks)
{
	// NEXT drops from the payload callback, and the two END values from a subscriber's end
	// callback: once when the server completes the query, once when the whole connection closes.
	enum drop_in { ON_CONNECTED, NEXT, END_AT_COMPLETE, END_AT_CLOSE, ON_CLOSED };
	for (const drop_in where : {ON_CONNECTED, NEXT, END_AT_COMPLETE, END_AT_CLOSE, ON_CLOSED}) {
		SCOPED_TRACE(int(where));
		acks = closes = 0;
		closed_with.reset();
		// Frees the connection while the code that made the callback is still on the stack, so
		// that code must not touch its members once the callback returns.
		const auto drop = [this] { connection.reset(); };
		// Built by hand because the owner's callbacks themselves have to do the dropping.
		connection = qarn_graphql_connection_ws::create(
			loop(), std::make_unique<qarn_websocket_wslay>(*app), http::url(secure_url()),
			[this, where, drop] {
				++acks;
				if (where == ON_CONNECTED)
					drop();
			},
			[this, where, drop](const ret_t &result) {
				++closes;
				closed_with = result;
				if (where == ON_CLOSED)
					drop();
			},
			{{"Authorization", "Bearer good-token"}});
		ASSERT_TRUE(run_loop_until([&] { return acks > 0; }));
		std::vector<std::shared_ptr<test::subscription_events>> ends;
		// The handles outlive the connection, which is gone before the round ends. Destroying them
		// then must not reach into it.
		std::vector<qarn_graphql_subscription> handles;
		// In the ON_CONNECTED round the connection is already gone here, so there is nothing to
		// subscribe to.
		if (connection) {
			const bool by_server = where == END_AT_COMPLETE;
			// With two subscriptions the drop comes while another one has still to be told; that
			// one must hear its end as well, and just once.
			for (int i = 0; i < 2; ++i) {
				auto events = std::make_shared<test::subscription_events>();
				ends.push_back(events);
				handles.push_back(connection->subscribe(
					by_server ? volume_updates : paused_updates, {},
					[events, where, drop](const nlohmann::json &payload) {
						events->payloads.push_back(payload);
						if (where == NEXT)
							drop();
					},
					[events, where, drop](const ret_t &result) {
						++events->ends;
						events->result = result;
						if (where == END_AT_COMPLETE || where == END_AT_CLOSE)
							drop();
					}));
			}
			if (where == END_AT_CLOSE || where == ON_CLOSED)
				connection->execute("mutation { closeConnection(code: 4499, reason: \"bye\") }", {},
						    [](const nlohmann::json &) {}, [](const ret_t &) {});
		}
		ASSERT_TRUE(run_loop_until([&] { return !connection; }));
		// Gives a second report time to arrive before the exact counts are checked.
		run_loop_for(milliseconds(50));
		// Dropping a live connection reports its close too, once and with an empty result. In the
		// two rounds where the server closes first, the result keeps the server's code.
		EXPECT_EQ(closes, 1);
		for (const auto &events : ends)
			EXPECT_EQ(events->ends, 1) << "every subscriber hears the end";
		if (where == END_AT_CLOSE || where == ON_CLOSED)
			EXPECT_EQ(closed_with->get_message(), "Got WSLAY_CONNECTION_CLOSE: Code=4499");
		else
			EXPECT_FALSE(closed_with);
	}
}

} // namespace
} // namespace qarn
