// The push connection against the loopback push service, on held clocks:
// its upgrade request, the Welcome, heartbeats, the service falling silent,
// the back-off and the circuit breaker.

#include "qarn/interfaces/session_interface.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/service_hosts.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qarn {
namespace {

using test::pusher_test;

// Drives the real push client against the loopback service and judges it from two sides: the
// client's own state and log, and the service's journal of upgrades, closes and received messages.
// Time passes for the client only when a test advances the held clocks, while socket traffic needs
// the loop to run in real time, so the tests alternate between the two. Changes to the service's
// script go in before the drop or advance that is to meet them. Derived fixtures override
// push_script() or prepare() to alter the set-up.
class PusherConnection : public pusher_test {};

TEST_F(PusherConnection, UpgradeRequestIsThePushServicesOwnAndCarriesTheSessionIdOnceKnown)
{
	ASSERT_TRUE(wait_welcome());
	EXPECT_EQ(pusher->session_id, "session-1");
	peer->push_control("POST", "/drop");
	ASSERT_TRUE(wait_unconnected());
	// The back-off lies between 20 and 40 s after a good connection.
	advance(40 * NS_PER_SEC);
	ASSERT_TRUE(wait_connected());

	const std::vector<nlohmann::json> upgrades = journal("upgrade");
	ASSERT_EQ(upgrades.size(), 2u);
	const std::string build = app->get_session()->get_corvo_build();
	for (size_t i = 0; i < upgrades.size(); ++i) {
		SCOPED_TRACE(i);
		// The first upgrade comes before any Welcome and so names no session. The second carries
		// the id which that Welcome gave, so that the service can tell whose connection returns.
		EXPECT_EQ(upgrades[i].at("target"), i == 0 ? "/" : "/?session_id=session-1");
		const nlohmann::json &headers = upgrades[i].at("headers");
		// The count is exact: the six headers in the list below, then the key and the version. An
		// additional header fails here even if those eight are right.
		ASSERT_EQ(headers.size(), 8u) << headers.dump();
		const std::vector<std::pair<std::string, std::string>> expected = {
			{"Upgrade", "websocket"},
			{"Connection", "Upgrade"},
			{"Authorization", "Bearer " + token},
			{"Host", "localhost:" + std::to_string(peer->port("ws"))},
			{"User-Agent", "Vadurid Remote " + build + " testbox"},
			{"Origin", qarn_pusher_client::ORIGIN},
		};
		// Compared by position, so the order of the headers is part of what is checked, not just
		// their presence.
		for (size_t h = 0; h < expected.size(); ++h)
			EXPECT_EQ(headers[h], nlohmann::json::array({expected[h].first, expected[h].second}));
		EXPECT_EQ(headers[6][0], "Sec-WebSocket-Key");
		// A WebSocket key is 16 random bytes in base64, which makes 24 characters with the
		// padding.
		EXPECT_EQ(headers[6][1].get<std::string>().size(), 24u);
		EXPECT_EQ(headers[7], nlohmann::json::array({"Sec-WebSocket-Version", "13"}));
	}
	// A fresh key for each connection.
	EXPECT_NE(upgrades[0]["headers"][6][1], upgrades[1]["headers"][6][1]);
}

} // namespace
} // namespace qarn

namespace qarn {
namespace {

TEST_F(PusherConnection, HeartbeatsGoOutAndAServiceGoneSilentEndsTheConnection)
{
	ASSERT_TRUE(wait_welcome());
	test::captured_log log;
	advance(60 * NS_PER_SEC);
	ASSERT_TRUE(run_loop_until([&] { return received("Heartbeat").size() == 1; }));
	// The service's answer keeps the session alive.
	run_loop_for(std::chrono::milliseconds(50));
	// Set only after the first heartbeat's answer had time to arrive. The last sign of life is
	// then at 60 s: the heartbeat at 120 s goes unanswered but is still within the limit, and the
	// step to 180 s ends the connection.
	peer->push_control("POST", "/script", {{"silent", true}});
	advance(60 * NS_PER_SEC);
	ASSERT_TRUE(run_loop_until([&] { return received("Heartbeat").size() == 2; }));
	EXPECT_EQ(pusher->get_state(), CONNECTED) << "within heartbeat and session time-out of the last answer";
	advance(60 * NS_PER_SEC);
	ASSERT_TRUE(wait_unconnected());
	const auto infos = log.texts(LOG_PUSHER_CLIENT, log_severity::INFO);
	EXPECT_NE(std::find(infos.begin(), infos.end(), "No Heartbeat received from server in 60 seconds"), infos.end());
}

TEST_F(PusherConnection, BackOffDoublesUpToItsCapAndTheBreakerDefersTheAttempt)
{
	ASSERT_TRUE(wait_welcome());
	test::captured_log log;
	// Refusal is scripted before the drop, so that no attempt can succeed in between and start the
	// back-off afresh.
	peer->push_control("POST", "/script", {{"refuse_upgrade", 401}});
	peer->push_control("POST", "/drop");
	ASSERT_TRUE(wait_unconnected());
	// Each pass waits out the latest back-off and a second more, and the refusal that follows logs
	// the next one. Six passes therefore leave seven delays.
	for (int attempt = 0; attempt < 6; ++attempt) {
		const std::vector<double> delays = back_offs(log);
		ASSERT_EQ(delays.size(), size_t(attempt + 1));
		advance(static_cast<duration_ns>(delays.back() * NS_PER_SEC) + NS_PER_SEC);
		ASSERT_TRUE(run_loop_until([&] { return back_offs(log).size() == size_t(attempt + 2); }));
	}
	const std::vector<double> delays = back_offs(log);
	EXPECT_GE(delays[0], 20.0);
	EXPECT_LE(delays[0], 40.0);
	for (size_t i = 1; i < delays.size(); ++i) {
		// Each delay lies between its base and twice that, the base being double the previous
		// delay, at most 240 s. After 30 s the next is 60 to 120 s. Even from the shortest start
		// the bases run 20, 40, 80, 160, 240, which is why the fifth and later delays are at least
		// 240 s.
		const double base = std::min(2 * delays[i - 1], 240.0);
		EXPECT_GE(delays[i], base - 0.001) << i;
		EXPECT_LE(delays[i], 2 * base + 0.001) << i;
	}
	EXPECT_GE(delays.back(), 240.0) << "capped from the fifth on";
	// A refused upgrade is the service's answer, not a failure to reach it.
	EXPECT_EQ(breaker->sum(qarn_now(), HOST_WS, WINDOW_10MIN), 0);

	// Seven failures in the last minute open the breaker: the attempt is
	// put off, and made once the minute has passed.
	peer->push_control("POST", "/script", {{"refuse_upgrade", 0}});
	// Stops two seconds short of the attempt, so that the failures added next are only seconds old
	// when it falls due. Added at the start of a wait of 240 s or more, they would have left the
	// one-minute window by then.
	advance(static_cast<duration_ns>(delays.back() * NS_PER_SEC) - 2 * NS_PER_SEC);
	breaker->add(qarn_now(), HOST_WS, 7);
	advance(3 * NS_PER_SEC);
	const auto errors = log.texts(LOG_PUSHER_CLIENT, log_severity::ERROR);
	EXPECT_NE(std::find(errors.begin(), errors.end(),
			    "Circuit breaker active for websocket connections. (Failed requests: 7 within 1min, 7 within "
			    "10min)"),
		  errors.end());
	EXPECT_EQ(pusher->get_state(), UNCONNECTED);
	advance(qarn_pusher_client::BREAKER_RETRY);
	EXPECT_TRUE(wait_connected());
}

class PusherWithoutWelcome : public PusherConnection {
protected:
	// The upgrade still succeeds: the client gets to CONNECTED but learns no session id.
	nlohmann::json push_script() override { return {{"welcome", false}}; }
};

TEST_F(PusherWithoutWelcome, ConnectionWithoutWelcomeIsRenewedWithALongerWait)
{
	ASSERT_TRUE(wait_connected());
	test::captured_log log;
	std::vector<std::string> waited;
	// The wait for a Welcome doubles from one connection to the next. With steps of 60 s, the 40 s
	// wait is found over at the first step and the 80 s wait at the second.
	for (const char *expected : {"40.0000", "80.0000"}) {
		// A step comes with each heartbeat: the wait ends at the first after it.
		for (int step = 0; step < 4 && pusher->get_state() == CONNECTED; ++step)
			advance(60 * NS_PER_SEC);
		ASSERT_TRUE(wait_unconnected());
		const auto errors = log.texts(LOG_CORVO, log_severity::ERROR);
		ASSERT_FALSE(errors.empty());
		EXPECT_EQ(errors.back(), std::string("Reconnecting, hoping for welcome (didn't get welcome in ") + expected +
						 " seconds seconds).");
		// The back-off is capped at 480 s; the attempt then gets real time
		// to connect.
		for (int wait = 0; wait < 60 && pusher->get_state() == UNCONNECTED; ++wait) {
			// Up to 60 steps of 10 s make 600 s, more than the longest back-off. The loop stops at
			// the first step that leaves UNCONNECTED, so the new connection's own wait for a
			// Welcome is hardly used up.
			advance_clocks(10 * NS_PER_SEC);
			run_loop_for(std::chrono::milliseconds(10));
		}
		ASSERT_TRUE(wait_connected());
	}
	EXPECT_TRUE(pusher->session_id.empty());
	EXPECT_FALSE(pusher->has_welcome());
}

} // namespace
} // namespace qarn

namespace qarn {
namespace {

class PusherWithUnsafeSessionId : public PusherConnection {
protected:
	// The session id becomes part of the next upgrade's request target. A space or a CR LF there
	// would break up the request line, and what follows the line break would read as a header.
	nlohmann::json push_script() override { return {{"session_id", "a b\r\nX-Injected: 1"}}; }
};

TEST_F(PusherWithUnsafeSessionId, WelcomeWithAnUnsafeSessionIdFailsTheConnection)
{
	ASSERT_TRUE(run_loop_until([&] { return !journal("closed").empty(); }));
	ASSERT_TRUE(wait_unconnected());
	EXPECT_TRUE(pusher->session_id.empty());
	EXPECT_FALSE(pusher->has_welcome());
	// A good id for the next Welcome. It can't show in the second upgrade, which goes out before
	// that Welcome, so a bare "/" there proves that the refused id was not kept.
	peer->push_control("POST", "/script", {{"session_id", "session-2"}});
	advance(40 * NS_PER_SEC);
	ASSERT_TRUE(wait_welcome());
	const std::vector<nlohmann::json> upgrades = journal("upgrade");
	ASSERT_EQ(upgrades.size(), 2u);
	EXPECT_EQ(upgrades[1].at("target"), "/");
}

TEST_F(PusherConnection, DisabledClientTearsDownWithoutRetryAndSendsNothing)
{
	ASSERT_TRUE(wait_welcome());
	app->get_config().set_bool(config_level::ARGUMENT, false, "websocket", "enabled", nullptr);
	qarn_event changed;
	changed.type = CONFIG_CHANGED;
	changed.data = qarn_event_config_key{"websocket.enabled"};
	// A ret_t is empty on success, so ASSERT_FALSE asks that the event was handled without an
	// error.
	ASSERT_FALSE(app->fire_event_synchronously(changed));
	ASSERT_TRUE(wait_unconnected());
	EXPECT_EQ(json_to_string(pusher->get_json()), R"({ "enabled": false })");

	json_ptr message = json_parse_string(R"({"Type": "Subscribe", "URI": "/x"})");
	push_completion completion;
	// Nothing is queued for a disabled client: the call fails at once and the message stays with
	// the caller, who still owns it.
	const ret_t refused = pusher->send_message(message, completion);
	EXPECT_EQ(ret_code(refused), FAIL_UNAVAILABLE) << "a message that went nowhere is not reported as sent";
	EXPECT_TRUE(message) << "left with the caller";
	// A Subscribe that went nowhere leaves nothing waiting for its answer.
	ASSERT_FALSE(ws_subscribe(*pusher, "/x", {}));
	EXPECT_EQ(ret_code(ws_subscriptions_commit(*pusher)), FAIL_UNAVAILABLE);
	// ws_subscribe only enters the URI in the table, which works without a connection; the commit
	// is what sends. After the failed commit the entry must not look as if an Ack were on its way.
	EXPECT_EQ(pusher->subscriptions.at("/x").state, STATE_SUB_UNSUBSCRIBED);

	// Nothing comes back by itself, also after the longest back-off.
	advance(500 * NS_PER_SEC);
	EXPECT_EQ(pusher->get_state(), UNCONNECTED);
	EXPECT_EQ(journal("upgrade").size(), 1u);
}

} // namespace
} // namespace qarn

namespace qarn {
namespace {

TEST_F(PusherConnection, RecurringFailureSetsTheDeviceErrorAgainAfterAGoodConnection)
{
	// Polled below while the loop runs. The inner EXPECT_FALSE also demands that the error has an
	// entry at each poll, even when it is resolved.
	const auto websocket_error = [&] {
		qarn_error_t error;
		EXPECT_FALSE(errors->get_error(DEVICE_ERROR_WEBSOCKET, error));
		return error;
	};
	test::captured_log log;
	// The second round is the point of the test: an error that was set and then resolved has to be
	// set again by the same failure, not passed over as already known.
	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE(round);
		ASSERT_TRUE(wait_welcome());
		ASSERT_TRUE(run_loop_until([&] { return websocket_error().resolved; })) << "cleared by the upgrade";
		peer->push_control("POST", "/drop");
		ASSERT_TRUE(wait_unconnected());
		ASSERT_TRUE(run_loop_until([&] { return !websocket_error().resolved; })) << "set again";
		const qarn_error_t error = websocket_error();
		// Code 1000 is WebSocket's normal closure. The client still reports it as an error, as it
		// did not ask for the connection to end.
		EXPECT_NE(error.info.find("Got WSLAY_CONNECTION_CLOSE: Code=1000"), std::string::npos) << error.info;
		// An end so soon after the Welcome lets the back-off grow.
		ASSERT_TRUE(run_loop_until([&] { return back_offs(log).size() == size_t(round + 1); }));
		advance(static_cast<duration_ns>(back_offs(log).back() * NS_PER_SEC) + NS_PER_SEC);
		ASSERT_TRUE(wait_connected());
	}
}

} // namespace
} // namespace qarn

namespace qarn {
namespace {

TEST_F(PusherConnection, OnlineAgainEndsTheWaitAndAnotherSubjectReconnects)
{
	ASSERT_TRUE(wait_welcome());
	peer->push_control("POST", "/drop");
	ASSERT_TRUE(wait_unconnected());
	qarn_event online;
	online.type = APP_ONLINE_STATE_CHANGED;
	online.data = true;
	// The clocks are not advanced after the drop, so the back-off can't run out by itself: only
	// this event can bring the second upgrade.
	ASSERT_FALSE(app->fire_event_synchronously(online));
	ASSERT_TRUE(wait_welcome());
	ASSERT_TRUE(run_loop_until([&] { return pusher->get_state() == CONNECTED && journal("upgrade").size() == 2; }))
		<< "without waiting out the back-off";

	const std::string other = test::make_token("device-2");
	{
		// The token is changed under its mutex, and the block releases it before the event is
		// fired, so that the synchronous handlers don't run with it held.
		const std::lock_guard lock(auth->mutex);
		auth->token = other;
	}
	qarn_event renewed;
	renewed.type = QARN_ACCESS_TOKEN_UPDATED;
	ASSERT_FALSE(app->fire_event_synchronously(renewed));
	// The first close is the drop above. The second is the client's own, ending a working
	// connection because the token now names another subject.
	ASSERT_TRUE(run_loop_until([&] { return journal("closed").size() == 2; }));
	// The back-off of a teardown before the Welcome has renewed it.
	for (int wait = 0; wait < 60 && journal("upgrade").size() < 3; ++wait) {
		advance_clocks(10 * NS_PER_SEC);
		run_loop_for(std::chrono::milliseconds(20));
	}
	ASSERT_TRUE(run_loop_until([&] { return journal("upgrade").size() == 3; }));
	const nlohmann::json headers = journal("upgrade")[2].at("headers");
	EXPECT_EQ(headers[2], nlohmann::json::array({"Authorization", "Bearer " + other}));
}

} // namespace
} // namespace qarn

namespace qarn {
namespace {

TEST_F(PusherWithoutWelcome, RequestsWaitForTheSessionIdInABoundedQueue)
{
	ASSERT_TRUE(wait_connected());
	// The same URI every time: equal messages are not merged, each takes a place of its own. The
	// queue accepts exactly MAX_PENDING of them and refuses the next.
	for (int n = 1; n <= int(qarn_pusher_client::MAX_PENDING); ++n) {
		json_ptr message = json_parse_string(R"({"Type": "Subscribe", "URI": "/x"})");
		push_completion completion;
		ASSERT_FALSE(pusher->send_message(message, completion)) << n;
	}
	json_ptr refused = json_parse_string(R"({"Type": "Subscribe", "URI": "/x"})");
	push_completion completion;
	const ret_t full = pusher->send_message(refused, completion);
	ASSERT_EQ(ret_code(full), FAIL_UNAVAILABLE);
	EXPECT_EQ(full->get_message(), fmt::format("Too many pending websocket requests, hit limit of {}",
						  qarn_pusher_client::MAX_PENDING));
	run_loop_for(std::chrono::milliseconds(100));
	EXPECT_TRUE(received("Subscribe").empty()) << "nothing goes before the Welcome";

	const std::string status = json_to_string(pusher->get_json());
	// An id is the session id, a colon and a counter in eight hex digits. The quote directly
	// before the colon shows that the session part is empty; the sixteenth request would be
	// ":00000010".
	EXPECT_NE(status.find("\":00000001\""), std::string::npos) << "ids of an empty session id";
	EXPECT_NE(status.find(fmt::sprintf("\":%08zx\"", qarn_pusher_client::MAX_PENDING)), std::string::npos);
}

} // namespace
} // namespace qarn

namespace qarn {
namespace {

// The interval a Welcome names, in milliseconds, and the one the client is expected to keep.
struct welcome_heartbeat {
	int64_t ms;
	duration_ns used;
};

class PusherWelcomeHeartbeat : public PusherConnection, public testing::WithParamInterface<welcome_heartbeat> {
protected:
	nlohmann::json push_script() override { return {{"heartbeat_ms", GetParam().ms}}; }
};

// A heartbeat of a few milliseconds would send them back to back: below a
// few seconds the built-in interval is used.
TEST_P(PusherWelcomeHeartbeat, ShortIntervalsGiveWayToTheBuiltInOne)
{
	ASSERT_TRUE(wait_welcome());
	EXPECT_EQ(pusher->heartbeat_interval, GetParam().used);
	// Brackets the due time by 100 ms on either side. For 5000 ms nothing may have gone at 4.9 s
	// and one heartbeat must have gone at 5.1 s.
	advance(GetParam().used - 100 * NS_PER_MS);
	EXPECT_TRUE(received("Heartbeat").empty());
	advance(200 * NS_PER_MS);
	ASSERT_TRUE(run_loop_until([&] { return received("Heartbeat").size() == 1; }));
	// Leaves real time for a second heartbeat to arrive, which would show them going out back to
	// back.
	run_loop_for(std::chrono::milliseconds(50));
	EXPECT_EQ(received("Heartbeat").size(), 1u);
}

// 4999 and 5000 sit on either side of the limit: the first gives way to the built-in interval, the
// second is used as it is. 90000 shows that a longer one is taken too.
INSTANTIATE_TEST_SUITE_P(Intervals, PusherWelcomeHeartbeat,
			 testing::Values(welcome_heartbeat{1, qarn_pusher_client::DEFAULT_HEARTBEAT},
					 welcome_heartbeat{4999, qarn_pusher_client::DEFAULT_HEARTBEAT},
					 welcome_heartbeat{5000, 5 * NS_PER_SEC},
					 welcome_heartbeat{90000, 90 * NS_PER_SEC}),
			 [](const testing::TestParamInfo<welcome_heartbeat> &info) {
				 return "ms" + std::to_string(info.param.ms);
			 });

class PusherOverPlainTcp : public PusherConnection {
protected:
	void prepare(qarn_application &a) override
	{
		// The base class prepares first, so that the ws_host set here is the one that stands.
		// Names under .invalid are reserved and never resolve, so no real host can be reached.
		PusherConnection::prepare(a);
		a.get_config().set_string(config_level::ARGUMENT,
					  "http://push.example.invalid:" + std::to_string(peer->port("ws")), "ws_host", nullptr);
	}
};

// The upgrade carries the access token: over plain TCP only to this box.
TEST_F(PusherOverPlainTcp, TheTokenIsNotSentToAnotherHostInTheClear)
{
	test::captured_log log;
	for (int wait = 0; wait < 10 && log.texts(LOG_PUSHER_CLIENT, log_severity::ERROR).empty(); ++wait)
		advance(60 * NS_PER_SEC);
	// Compares the whole list, so the refusal has to be the client's only error, and it names the
	// URL without the token.
	EXPECT_EQ(log.texts(LOG_PUSHER_CLIENT, log_severity::ERROR),
		  std::vector<std::string>{"Refusing to send the access token over 'http://push.example.invalid:" +
					   std::to_string(peer->port("ws")) + "/', which is not encrypted"});
	EXPECT_EQ(pusher->get_state(), UNCONNECTED);
	// The refusal alone would not prove that nothing went out: the log must also hold no sign of
	// an upgrade having begun.
	for (const std::string &text : log.texts(LOG_WEBSOCKET, log_severity::INFO))
		EXPECT_EQ(text.find("Upgrading to websockets"), std::string::npos) << text;
}

} // namespace
} // namespace qarn
