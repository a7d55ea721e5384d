// The websocket client against python3-websockets and hand-made upgrade
// answers on loopback.

#include "qarn/interfaces/session_interface.h"
#include "qarn/websocket/cancellation_token.h"
#include "qarn/websocket/websocket_wslay.h"
#include "tests/qarn/websocket/websocket_fixture.h"
#include "tests/support/captured_log.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <string>

namespace qarn {
namespace {

using test::websocket_peer;

// Each call of the fixture's open() makes a new client and overwrites both client and handle, so a
// test that connects more than once drops its handle before the next round. A ret_t that tests
// false means success: EXPECT_FALSE around a send asserts that the message was accepted.
class WebsocketClient : public test::websocket_test {};

TEST_F(WebsocketClient, MessagesGoOutMaskedInOrderAndComeBackWhole)
{
	websocket_peer peer("serve");
	auto events = open_connected(peer.url("/echo"));
	ASSERT_EQ(client->get_state(), CONNECTED);
	// Three sends between two pumps: three frames, in call order. The
	// server fails any frame that is not masked.
	for (const char *text : {"first", "second", "third"})
		EXPECT_FALSE(client->send(text));
	ASSERT_TRUE(run_loop_until([&] { return events->messages.size() == 3; }));
	EXPECT_EQ(events->messages, (std::vector<std::string>{"first", "second", "third"}));

	// Fragments reach the owner once, joined; a binary message not at all;
	// a ping of the server is answered.
	for (const char *command : {"fragments", "binary", "ping"})
		EXPECT_FALSE(client->send(command));
	ASSERT_TRUE(run_loop_until([&] { return events->messages.size() == 6; }));
	// The first three entries are the echoes from above. The six in all leave one message for each
	// of the three commands, so a binary frame handed to the owner would show up here as an extra
	// entry.
	EXPECT_EQ(std::vector<std::string>(events->messages.begin() + 3, events->messages.end()),
		  (std::vector<std::string>{"fragmented text", "after binary", "pong received"}));
	EXPECT_FALSE(events->closed());

	// Dropping the handle reports the close before reset() returns: the loop does not run between
	// this line and the checks. The reason is empty because the owner itself let go.
	handle.reset();
	EXPECT_EQ(events->closes, 1);
	EXPECT_FALSE(events->reason);
	// Released: the socket closes at once, without a close frame.
	EXPECT_TRUE(peer.wait_for("CLOSED 1006"));
}

TEST_F(WebsocketClient, UpgradeRequestCarriesTheSessionsUserAgentAndAFreshKey)
{
	websocket_peer peer("serve");
	std::vector<nlohmann::json> seen;
	// Two full handshakes are needed to compare their keys. The peer answers "headers" with the
	// request it saw, as JSON, which is kept in seen beyond the life of each connection.
	for (int i = 0; i < 2; ++i) {
		qarn_connect_options options;
		options.subprotocol = "chat";
		options.headers = {{"X-Extra", "yes"}};
		auto events = open_connected(peer.url("/echo?ignored=1"), options);
		ASSERT_FALSE(client->send("headers"));
		ASSERT_TRUE(run_loop_until([&] { return !events->messages.empty(); }));
		seen.push_back(nlohmann::json::parse(events->messages.at(0)));
		handle.reset();
	}
	const nlohmann::json &headers = seen[0]["headers"];
	EXPECT_EQ(seen[0]["path"], "/echo");
	EXPECT_EQ(headers["User-Agent"], app->get_session()->get_user_agent());
	EXPECT_EQ(headers["Host"], "localhost");
	EXPECT_EQ(headers["Sec-WebSocket-Version"], "13");
	EXPECT_EQ(headers["Sec-WebSocket-Protocol"], "chat");
	EXPECT_EQ(headers["X-Extra"], "yes");
	EXPECT_NE(seen[0]["headers"]["Sec-WebSocket-Key"], seen[1]["headers"]["Sec-WebSocket-Key"]);
}

TEST_F(WebsocketClient, ServerCloseEndsTheConnectionWithItsCode)
{
	websocket_peer peer("serve");
	for (const int code : {1000, 1001, 1011, 4000, 4499}) {
		auto events = open_connected(peer.url("/echo"));
		ASSERT_FALSE(client->send("close:" + std::to_string(code)));
		ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
		EXPECT_EQ(events->closes, 1);
		ASSERT_TRUE(events->reason);
		EXPECT_EQ(events->reason->get_code(), FAIL);
		EXPECT_EQ(events->reason->get_message(), "Got WSLAY_CONNECTION_CLOSE: Code=" + std::to_string(code));
		EXPECT_EQ(client->get_state(), UNCONNECTED);
		// The close was already reported when the server's frame came, so letting go of the handle
		// afterwards must not report it again: closes stays at 1.
		handle.reset();
		EXPECT_EQ(events->closes, 1);
	}
}

TEST_F(WebsocketClient, CloseWithoutACodeReadsAs65535AndIsAnswered)
{
	websocket_peer peer("bare-close");
	auto events = open(peer.url());
	// Only the close is waited for, so the test holds whether or not the opening was reported
	// first.
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	ASSERT_TRUE(events->reason);
	EXPECT_EQ(events->reason->get_message(), "Got WSLAY_CONNECTION_CLOSE: Code=65535");
	// The answering close frame: masked, without a payload.
	ASSERT_TRUE(peer.wait_for("REPLY "));
	// In hex, 88 is the final-frame bit with opcode 8, a close, and 80 is the mask bit with a
	// length of 0. The search stops there because the masking key that follows differs from run to
	// run.
	EXPECT_NE(peer.output().find("REPLY 8880"), std::string::npos) << peer.output();
}

TEST_F(WebsocketClient, MaskedFrameFromTheServerFailsTheConnection)
{
	websocket_peer peer("masked");
	auto events = open_connected(peer.url());
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	EXPECT_TRUE(events->messages.empty());
	ASSERT_TRUE(events->reason);
	// 1002 is the protocol error code. The wording tells who ended the connection: a close frame
	// from the server reads "Got WSLAY_CONNECTION_CLOSE: Code=" instead, as in the tests above.
	EXPECT_EQ(events->reason->get_message(), "Websocket closed with code: 1002");
}

TEST_F(WebsocketClient, BrokenUpgradeAnswersFailTheConnection)
{
	// mode is the argument the peer is started with; logged is a piece of the error line that this
	// kind of answer must cause.
	struct broken {
		const char *mode;
		const char *logged;
	};
	for (const broken &c : {broken{"wrong-accept", "Got wrong websocket accept header, expected: "},
				broken{"no-accept", "Handshake not completed after upgrade"},
				broken{"status-401", "Unexpected HTTP return code upgrading to websockets: "}}) {
		SCOPED_TRACE(c.mode);
		websocket_peer peer(c.mode);
		// The capture starts before the connection does, so that nothing logged during the upgrade
		// is missed, and it is made anew for each case so that one case cannot pass on the line of
		// another.
		test::captured_log log;
		auto events = open(peer.url());
		ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
		// A failed upgrade is told through on_close alone. An owner must therefore cope with a
		// close that had no open before it.
		EXPECT_EQ(events->opens, 0);
		EXPECT_EQ(events->closes, 1);
		EXPECT_EQ(ret_code(events->reason), FAIL_AUTH);
		bool logged = false;
		// A substring is enough, since two of the texts end in a colon and the line goes on with a
		// value; other errors may be logged beside it.
		for (const std::string &text : log.texts(LOG_WEBSOCKET, log_severity::ERROR))
			logged |= text.find(c.logged) != std::string::npos;
		EXPECT_TRUE(logged);
		EXPECT_EQ(client->send("late")->get_code(), FAIL_UNAVAILABLE);
		handle.reset();
	}
}

TEST_F(WebsocketClient, LongResponseHeadIsReadAgainAndFramesAfterItAreKept)
{
	websocket_peer peer("long-head");
	auto events = open_connected(peer.url());
	ASSERT_TRUE(run_loop_until([&] { return !events->messages.empty(); }));
	EXPECT_EQ(events->messages, std::vector<std::string>{"hello"});
}

// wslay takes a header cut short and waits without asking again: the next
// read must start all the same, after the upgrade's own read and between
// two writes of the peer.
TEST_F(WebsocketClient, FrameHeaderCutBetweenReadsIsReadOn)
{
	websocket_peer peer("split-header");
	auto events = open_connected(peer.url());
	ASSERT_TRUE(run_loop_until([&] { return events->messages.size() == 2; }))
		<< ::testing::PrintToString(events->messages);
	// 132 bytes are more than the 125 that fit the short length field, so one frame of this size
	// has a header of 4 bytes, 2 plus 2 of extended length, which leaves several places to cut it.
	EXPECT_EQ(events->messages, (std::vector<std::string>{"hello", std::string(132, 's')}));
	EXPECT_FALSE(events->closed());
}

TEST_F(WebsocketClient, SecondConnectWhileConnectingIsRefused)
{
	websocket_peer peer("serve");
	auto events = open(peer.url("/echo"));
	// Capturing from here on keeps the log to the second connect. The loop has not run since
	// open(), so the state is still CONNECTING.
	test::captured_log log;
	auto second = std::make_shared<test::websocket_events>();
	EXPECT_FALSE(client->connect(http::url(peer.url("/echo")), test::record_into(second), {}));
	EXPECT_EQ(log.texts(LOG_WEBSOCKET, log_severity::ERROR),
		  std::vector<std::string>{"Current state 'CONNECTING' does not allow connection"});
	ASSERT_TRUE(run_loop_until([&] { return events->opens > 0; }));
	// Both counters only grow, so a sum of 0 shows that neither callback of the refused connect
	// ran, while the first connection went on to open.
	EXPECT_EQ(second->opens + second->closes, 0);
}

TEST_F(WebsocketClient, DisconnectTwiceClosesOnce)
{
	websocket_peer peer("serve");
	auto events = open_connected(peer.url("/echo"));
	client->disconnect(QARN_RET(FAIL_CANCEL, "first"));
	client->disconnect(QARN_RET(FAIL_CANCEL, "second"));
	// The loop has not run yet, so nothing can have been delivered. Both requests are carried out
	// in the run below, where the first one closes the connection and sets the reason, and the
	// second finds nothing left to close.
	EXPECT_EQ(events->closes, 0) << "disconnect only posts";
	run_loop_for(std::chrono::milliseconds(50));
	EXPECT_EQ(events->closes, 1);
	EXPECT_EQ(events->reason->get_message(), "first");
	const nlohmann::json status = json_c_to_nlohmann(client->status_json().get());
	// The status keeps the error code of the last connection after the client is back to
	// UNCONNECTED.
	EXPECT_EQ(status["last_err_"], "FAIL_CANCEL");
	EXPECT_EQ(status["websocket_state_"], "UNCONNECTED");
}

TEST_F(WebsocketClient, SocketFailureBetweenStepsEndsTheConnection)
{
	// No pings and nothing to send: only the failed read itself can tell.
	websocket_peer peer("drop");
	auto events = open_connected(peer.url());
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	EXPECT_TRUE(events->reason);
	EXPECT_EQ(client->get_state(), UNCONNECTED);
}

TEST_F(WebsocketClient, SendQueueIsBoundedWhenTheServerStopsReading)
{
	websocket_peer peer("no-read");
	auto events = open_connected(peer.url());
	const std::string message(64 * 1024, 'm');
	ret_t refused;
	int accepted = 0;
	// The kernel's buffers take some; then the queue fills to its bound.
	while (!refused && accepted < 4096) {
		refused = client->send(message);
		if (!refused)
			++accepted;
		// Sending happens on the loop, so without these short runs the queue would fill before the
		// socket took anything. With them the client gets to write after every 64 messages, about
		// 4 MiB. The limit of 4096 messages ends the test if no send is ever refused.
		if (accepted % 64 == 0)
			run_loop_for(std::chrono::milliseconds(5));
	}
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->get_code(), FAIL_UNAVAILABLE);
	EXPECT_EQ(refused->get_message(), "Too many pending websocket requests, hit limit of 1024");
	const nlohmann::json status = json_c_to_nlohmann(client->status_json().get());
	// The refused message was not added: the queue stands at exactly its bound.
	EXPECT_EQ(status["pending_requests_"].size(), 1024u);
	// Messages accepted beyond 1024 must have left the queue. The allowance of 200 is 12.5 MiB at
	// 64 KiB each, room for what the kernel's buffers on both sides hold.
	EXPECT_LT(accepted, 1024 + 200) << "frames beyond the queue's bound waited elsewhere";
	EXPECT_FALSE(events->closed());
}

TEST_F(WebsocketClient, MessagesAreLimitedInSize)
{
	websocket_peer peer("serve");
	auto events = open_connected(peer.url("/echo"));
	const ret_t refused = client->send(std::string(qarn_websocket_wslay::MAX_MESSAGE_BYTES + 1, 'x'));
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->get_code(), FAIL_PARAM);
	// The refusal above leaves the connection usable. The limit itself is still allowed, in both
	// directions, as the echo of the same size shows.
	EXPECT_FALSE(client->send(std::string(qarn_websocket_wslay::MAX_MESSAGE_BYTES, 'x')));
	ASSERT_TRUE(run_loop_until([&] { return !events->messages.empty(); }));
	EXPECT_EQ(events->messages.at(0).size(), qarn_websocket_wslay::MAX_MESSAGE_BYTES);

	// Larger from the server: closed with "message too big".
	ASSERT_FALSE(client->send("big:" + std::to_string(qarn_websocket_wslay::MAX_MESSAGE_BYTES + 1)));
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	// The one message is the earlier echo; nothing of the oversized one reached the owner, not
	// even in part.
	EXPECT_EQ(events->messages.size(), 1u);
	ASSERT_TRUE(events->reason);
	EXPECT_EQ(events->reason->get_message(), "Websocket closed with code: 1009");
	EXPECT_TRUE(peer.wait_for("CLOSED 1009"));
}

// Each fragment costs wslay far more than its byte: a message of more
// fragments than the bound ends the connection, one of as many arrives.
TEST_F(WebsocketClient, MessagesAreLimitedInFragments)
{
	const size_t bound = qarn_websocket_wslay::MAX_MESSAGE_FRAGMENTS;
	const std::string limit = "The peer sent a message in more than " + std::to_string(bound) + " fragments";
	// At the bound, just past it, and far past it. Each fragment carries one byte, so the message
	// that arrives is as long as its count of fragments.
	for (const size_t fragments : {bound, bound + 1, size_t{1000000}}) {
		SCOPED_TRACE(fragments);
		websocket_peer peer("fragments:" + std::to_string(fragments));
		test::captured_log log;
		auto events = open_connected(peer.url());
		if (fragments == bound) {
			ASSERT_TRUE(run_loop_until([&] { return !events->messages.empty(); }));
			EXPECT_EQ(events->messages.at(0), std::string(bound, 'f'));
			EXPECT_FALSE(events->closed());
			handle.reset();
			continue;
		}
		// A million fragments take longer to work through, hence 60 seconds in place of the usual
		// 10.
		ASSERT_TRUE(run_loop_until([&] { return events->closed(); }, std::chrono::seconds(60)));
		EXPECT_TRUE(events->messages.empty());
		EXPECT_EQ(ret_code(events->reason), FAIL_LIMIT) << ret_to_string(events->reason);
		EXPECT_EQ(events->reason->get_message(), limit);
		// The whole list is compared: the warning is given once, however many fragments still
		// follow the one that broke the limit.
		EXPECT_EQ(log.texts(LOG_WEBSOCKET, log_severity::WARN),
			  std::vector<std::string>{limit + ": the connection ends"});
		handle.reset();
	}
}

TEST_F(WebsocketClient, CloseSendsItsFrameBeforeTheSocketCloses)
{
	websocket_peer peer("serve");
	auto events = open_connected(peer.url("/echo"));
	// The code 4400 is for the peer and the ret_t for the owner, and each side is checked for its
	// own. Dropping the handle instead would show the peer 1006.
	client->close(4400, "Invalid message", QARN_RET(FAIL_BAD_DATA, "Invalid message"));
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	EXPECT_EQ(events->reason->get_code(), FAIL_BAD_DATA);
	EXPECT_EQ(events->reason->get_message(), "Invalid message");
	EXPECT_TRUE(peer.wait_for("CLOSED 4400"));
}

TEST_F(WebsocketClient, OwnerMayEndAndDropTheConnectionFromInsideAMessage)
{
	websocket_peer peer("serve");
	// open() would install the plain recording callbacks, so the connection is made by hand here:
	// on_open and on_close still record, and only on_message is replaced.
	client = std::make_unique<qarn_websocket_wslay>(*app);
	auto events = std::make_shared<test::websocket_events>();
	qarn_callbacks callbacks = test::record_into(events);
	// On the first of three messages that arrive together, the owner lets
	// go of the handle and of the client; ASan sees any use after.
	callbacks.on_message = [this, events](const std::string &text) {
		events->messages.push_back(text);
		handle.reset();
		// The client is still running further up the stack when this callback is called, so it is
		// handed to the loop to be destroyed later. The move leaves the member empty, which the
		// last check relies on.
		drop_on_loop(loop(), std::move(client), QARN_FFL);
	};
	handle = client->connect(http::url(peer.url("/echo")), std::move(callbacks), {});
	ASSERT_TRUE(run_loop_until([&] { return events->opens > 0; }));
	ASSERT_FALSE(client->send("burst"));
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	// Gives the two remaining messages of the burst time to be delivered wrongly, and the dropped
	// client time to be destroyed.
	run_loop_for(std::chrono::milliseconds(50));
	EXPECT_EQ(events->messages, std::vector<std::string>{"one"});
	EXPECT_EQ(events->closes, 1);
	EXPECT_FALSE(events->reason);
	EXPECT_FALSE(client);
}

} // namespace
} // namespace qarn
