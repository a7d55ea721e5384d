// The websocket client's time limits on clocks the test holds and moves:
// the opening phase's limit and the ping and pong check.

#include "qarn/app.h"
#include "qarn/websocket/websocket_wslay.h"
#include "tests/qarn/websocket/websocket_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace qarn {
namespace {

using std::chrono::milliseconds;
using test::websocket_peer;

class WebsocketTiming : public test::websocket_test {
protected:
	// Pings every interval, the pong due within timeout.
	static qarn_connect_options pinging(duration_ns interval, duration_ns timeout)
	{
		qarn_connect_options options;
		options.ping_options = qarn_ping_options{interval, timeout};
		return options;
	}

	// The client's records that speak of pings, as "<severity>: <text>",
	// each text cut before its seconds.
	static std::vector<std::string> ping_records(test::captured_log &log)
	{
		std::vector<std::string> found;
		for (const test::captured_log::record &record : log.records()) {
			std::string lower = record.text;
			std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
			if (record.tags != LOG_WEBSOCKET || lower.find("ping") == std::string::npos)
				continue;
			const std::string severity = record.severity == log_severity::WARN    ? "WARN"
						     : record.severity == log_severity::DEBUG ? "DEBUG"
											      : "OTHER";
			found.push_back(severity + ": " + record.text.substr(0, record.text.find(" in ")));
		}
		return found;
	}
};

TEST_F(WebsocketTiming, StalledUpgradeEndsAtTheConnectLimit)
{
	std::vector<bool> reachable;
	app->add_event_listener("websocket_timing", [&](const qarn_event &event) {
		if (event.type == WEB_REQUEST_STATUS_UPDATED)
			reachable.push_back(event.get_data<bool>());
		return ret_t{};
	});
	websocket_peer peer("stall");
	client = std::make_unique<qarn_websocket_wslay>(*app);
	test::held_clocks held;
	for (int attempt = 0; attempt < 2; ++attempt) {
		auto events = std::make_shared<test::websocket_events>();
		handle = client->connect(http::url(peer.url()), test::record_into(events), {});
		ASSERT_TRUE(run_loop_until([&] { return client->get_state() == RECEIVE_HANDSHAKE; }));
		advance_clocks(WEBSOCKET_DEFAULT_CONNECT_TIMEOUT - 100 * NS_PER_MS);
		run_loop_for(milliseconds(50));
		EXPECT_FALSE(events->closed()) << "before the limit";
		advance_clocks(100 * NS_PER_MS);
		ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
		EXPECT_EQ(ret_code(events->reason), FAIL_TIMEOUT);
		EXPECT_EQ(events->reason->get_message(), "Failed to connect state: 3");
		handle.reset();
		run_loop_for(milliseconds(20));
	}
	// A failed web request once per run of failures with the same code.
	EXPECT_EQ(reachable, std::vector<bool>{false});
	app->remove_event_listener("websocket_timing");
}

TEST_F(WebsocketTiming, AnsweredPingsKeepTheConnection)
{
	websocket_peer peer("serve");
	test::held_clocks held;
	auto events = open_connected(peer.url("/echo"), pinging(30 * NS_PER_SEC, 15 * NS_PER_SEC));
	test::captured_log log;
	for (int ping = 1; ping <= 2; ++ping) {
		advance_clocks(30 * NS_PER_SEC);
		ASSERT_TRUE(run_loop_until([&] {
			const auto infos = log.texts(LOG_WEBSOCKET, log_severity::INFO);
			return std::count(infos.begin(), infos.end(), "WSLAY_PONG") == ping;
		}));
	}
	advance_clocks(15 * NS_PER_SEC);
	run_loop_for(milliseconds(50));
	EXPECT_FALSE(events->closed());
	EXPECT_EQ(client->get_state(), CONNECTED);
}

TEST_F(WebsocketTiming, MissingPongEndsTheConnection)
{
	struct timing {
		duration_ns interval;
		duration_ns pong_timeout;
		// When the second check of the silent peer ends it.
		duration_ns then;
		const char *reason;
	};
	for (const timing &t :
	     {timing{30 * NS_PER_SEC, 15 * NS_PER_SEC, 15 * NS_PER_SEC, "No pong received"},
	      timing{10 * NS_PER_SEC, 25 * NS_PER_SEC, 10 * NS_PER_SEC,
		     "Missing pong from previous ping when attempting new ping"}}) {
		SCOPED_TRACE(t.reason);
		websocket_peer peer("silent");
		test::held_clocks held;
		auto events = open_connected(peer.url(), pinging(t.interval, t.pong_timeout));
		test::captured_log log;
		advance_clocks(t.interval);
		// The clocks move on once the ping is out and its pong awaited.
		ASSERT_TRUE(run_loop_until([&] {
			for (const std::string &text : log.texts(LOG_SELECT, log_severity::INFO))
				if (text.find("websocket_wslay::pong_timeout") != std::string::npos)
					return true;
			return false;
		}));
		advance_clocks(t.then - 100 * NS_PER_MS);
		run_loop_for(milliseconds(50));
		EXPECT_FALSE(events->closed());
		advance_clocks(100 * NS_PER_MS);
		ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
		EXPECT_EQ(ret_code(events->reason), FAIL_TIMEOUT);
		EXPECT_EQ(events->reason->get_message(), t.reason);
		EXPECT_EQ(client->get_state(), UNCONNECTED);
		handle.reset();
	}
}

// A peer that pings as fast as it can and never reads: wslay queues a pong
// for each ping, so the client stops reading until they are taken, and ends
// a connection whose peer never takes them.
TEST_F(WebsocketTiming, PeerThatPingsAndNeverReadsStopsBeingReadAndIsEnded)
{
	websocket_peer peer("ping-flood:100000");
	test::held_clocks held;
	test::captured_log log;
	auto events = open_connected(peer.url());
	const auto peer_said = [&](const char *what) { return peer.output().find(what) != std::string::npos; };
	ASSERT_TRUE(run_loop_until([&] { return peer_said("BLOCKED ") || peer_said("SENT "); }, std::chrono::seconds(60)));
	EXPECT_TRUE(peer_said("BLOCKED ")) << "every ping was read: " << peer.output();
	// The peer blocks once the client's socket is full, which on a loaded
	// machine can come before the client has read its way to the first pause.
	const auto pauses = [&] {
		const std::vector<std::string> warnings = log.texts(LOG_WEBSOCKET, log_severity::WARN);
		return std::count_if(warnings.begin(), warnings.end(),
				     [](const std::string &text) { return text.starts_with("Reading paused: "); });
	};
	ASSERT_TRUE(run_loop_until([&] { return pauses() > 0; }));
	EXPECT_FALSE(events->closed()) << ret_to_string(events->reason);

	// While the kernel still takes pongs, reading goes on and pauses again,
	// each pause starting the limit anew: the clocks then move past the
	// limit of the latest one.
	auto seen = pauses();
	advance_clocks(qarn_websocket_wslay::DRAIN_TIMEOUT - 100 * NS_PER_MS);
	run_loop_for(milliseconds(50));
	EXPECT_FALSE(events->closed()) << "before the limit";
	advance_clocks(100 * NS_PER_MS);
	ASSERT_TRUE(run_loop_until([&] {
		if (const auto now = pauses(); now != seen) {
			seen = now;
			advance_clocks(qarn_websocket_wslay::DRAIN_TIMEOUT);
		}
		return events->closed();
	})) << pauses() << " pauses";
	EXPECT_EQ(ret_code(events->reason), FAIL_TIMEOUT);
	EXPECT_TRUE(events->reason->get_message().starts_with("The peer does not read: "))
		<< ret_to_string(events->reason);
	EXPECT_EQ(client->get_state(), UNCONNECTED);
	// The flood is told as it passes the mark and with its count as the
	// connection ends, not once per ping.
	const std::vector<std::string> records = ping_records(log);
	ASSERT_EQ(records.size(), 2u) << records.size() << " records, the first " << records.front();
	EXPECT_EQ(records[0], "WARN: Ping flood: 60 pings from the peer");
	size_t read = 0;
	ASSERT_EQ(std::sscanf(records[1].c_str(), "WARN: Ping flood: %zu pings from the peer", &read), 1) << records[1];
	EXPECT_GT(read, 60u);
	EXPECT_LT(read, 100000u) << "every ping was read";
}

// The same flood from a peer that reads again later: every ping is answered
// once it takes the pongs, and the connection stays.
TEST_F(WebsocketTiming, PausedReadingGoesOnOnceThePeerDrains)
{
	constexpr int pings = 20000;
	websocket_peer peer("ping-flood-drain:" + std::to_string(pings));
	test::held_clocks held;
	test::captured_log log;
	auto events = open_connected(peer.url());
	ASSERT_TRUE(run_loop_until([&] { return peer.output().find("PONGS ") != std::string::npos; },
				   std::chrono::seconds(270)));
	EXPECT_NE(peer.output().find("PONGS " + std::to_string(pings)), std::string::npos) << peer.output();
	EXPECT_FALSE(events->closed()) << ret_to_string(events->reason);
	EXPECT_EQ(client->get_state(), CONNECTED);

	// One record as the flood passes the mark, the count once the
	// connection ends.
	EXPECT_EQ(ping_records(log), std::vector<std::string>{"WARN: Ping flood: 60 pings from the peer"});
	client->disconnect(QARN_RET(FAIL, "the test ends"));
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	EXPECT_EQ(ping_records(log),
		  (std::vector<std::string>{"WARN: Ping flood: 60 pings from the peer",
					    "WARN: Ping flood: " + std::to_string(pings) + " pings from the peer"}));
}

// A server that pings now and then: its pings are counted into one debug
// record per interval, and none is logged above that.
TEST_F(WebsocketTiming, OccasionalPingsOfThePeerMakeOneDebugRecordPerInterval)
{
	websocket_peer peer("serve");
	test::held_clocks held;
	auto events = open_connected(peer.url("/echo"));
	test::captured_log log;
	const auto ping = [&](size_t answered) {
		ASSERT_FALSE(client->send("ping"));
		ASSERT_TRUE(run_loop_until([&] { return events->messages.size() == answered; }));
	};
	// Two within the interval, the third after it.
	ping(1);
	advance_clocks(qarn_websocket_wslay::PING_RECORD_INTERVAL / 2);
	ping(2);
	EXPECT_EQ(ping_records(log), std::vector<std::string>{});
	advance_clocks(qarn_websocket_wslay::PING_RECORD_INTERVAL / 2);
	ping(3);
	EXPECT_EQ(ping_records(log), std::vector<std::string>{"DEBUG: Pings from the peer: 2"});
	client->disconnect(QARN_RET(FAIL, "the test ends"));
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	EXPECT_EQ(ping_records(log),
		  (std::vector<std::string>{"DEBUG: Pings from the peer: 2", "DEBUG: Pings from the peer: 1"}));
}

} // namespace
} // namespace qarn
