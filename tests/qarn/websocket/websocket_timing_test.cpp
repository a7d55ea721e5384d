// The websocket client's time limits on clocks the test holds and moves:
// the opening phase's limit and the ping and pong check.

#include "qarn/app.h"
#include "qarn/app_sockets.h"
#include "qarn/socket/socket_interface.h"
#include "qarn/websocket/websocket_wslay.h"
#include "tests/qarn/websocket/websocket_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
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

	// The client's records of the peer's counted frames, as "<severity>:
	// <text>", each text cut before its seconds.
	static std::vector<std::string> peer_records(test::captured_log &log)
	{
		std::vector<std::string> found;
		for (const test::captured_log::record &record : log.records()) {
			if (record.tags != LOG_WEBSOCKET || record.text.find(" from the peer") == std::string::npos)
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

// Peers that ping past the bound, read their pongs or not, are ended at the
// first ping over it; one at the bound stays. Either way the pings make one
// record and the read pauses at most two, not one each.
TEST_F(WebsocketTiming, PeerThatPingsPastTheBoundIsEndedWithOneRecord)
{
	const std::string bound = std::to_string(peer_frame_count::MAX_PER_INTERVAL);
	const std::string over = std::to_string(peer_frame_count::MAX_PER_INTERVAL + 1);
	const struct {
		std::string mode;
		bool ended;
	} cases[] = {
		{"ping-flood:100000", true},
		{"ping-flood-drain:20000", true},
		{"ping-flood-drain:" + over, true},
		{"ping-flood-drain:" + bound, false},
	};
	test::held_clocks held;
	for (const auto &t : cases) {
		SCOPED_TRACE(t.mode);
		websocket_peer peer(t.mode);
		test::captured_log log;
		auto events = open_connected(peer.url());
		if (t.ended) {
			ASSERT_TRUE(run_loop_until([&] { return events->closed(); }, std::chrono::seconds(60)));
			EXPECT_EQ(ret_code(events->reason), FAIL_LIMIT) << ret_to_string(events->reason);
			EXPECT_TRUE(events->reason->get_message().starts_with("Ping flood: the peer sent more than " +
									      bound + " pings in "))
				<< ret_to_string(events->reason);
			EXPECT_EQ(peer_records(log), std::vector<std::string>{"WARN: Ping flood: " + over +
									      " pings from the peer"});
		} else {
			ASSERT_TRUE(run_loop_until([&] { return peer.output().find("PONGS ") != std::string::npos; },
						   std::chrono::seconds(60)));
			EXPECT_NE(peer.output().find("PONGS " + bound), std::string::npos) << peer.output();
			EXPECT_FALSE(events->closed()) << ret_to_string(events->reason);
			EXPECT_EQ(peer_records(log), std::vector<std::string>{});
			client->disconnect(QARN_RET(FAIL, "the test ends"));
			ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
			EXPECT_EQ(peer_records(log), std::vector<std::string>{"DEBUG: Pings from the peer: " + bound});
		}
		EXPECT_EQ(client->get_state(), UNCONNECTED);
		const std::vector<std::string> warnings = log.texts(LOG_WEBSOCKET, log_severity::WARN);
		// Reading may pause while the pongs wait for the socket: the first
		// pause is told, the interval's count at the end.
		EXPECT_LE(std::ranges::count_if(warnings,
						[](const std::string &text) { return text.starts_with("Reading paused"); }),
			  2);
		handle.reset();
	}
}

// The layer under the client that writes the next bytes it is allowed and
// holds every later write, as a kernel whose buffers a peer that reads
// nothing has filled.
class write_stall final : public qarn_socket_inherited {
public:
	explicit write_stall(std::shared_ptr<qarn_socket_interface> below)
		: qarn_socket_inherited("write_stall", QARN_FFL, std::move(below))
	{
	}
	void hold_after(size_t bytes) noexcept
	{
		armed_ = true;
		budget_ = bytes;
	}
	void send(const void *data, size_t length, io_callback cb) override
	{
		if (armed_ && length > budget_) {
			held_ = std::move(cb);
			return;
		}
		if (armed_)
			budget_ -= length;
		inner->send(data, length, std::move(cb));
	}
	void close() override
	{
		held_ = nullptr;
		inner->close();
	}

private:
	bool armed_ = false;
	size_t budget_ = 0;
	io_callback held_;
};

// A peer whose pongs (within the bound) cannot be written: reading pauses,
// told once, and the connection ends when the peer has not drained in time.
TEST_F(WebsocketTiming, PeerThatTakesNothingStopsBeingReadAndIsEnded)
{
	websocket_peer peer("message-then-pings:40");
	test::held_clocks held;
	test::captured_log log;
	auto socket = std::make_shared<write_stall>(create_socket(app->get_config(), nullptr, loop(), false));
	client = std::make_unique<qarn_websocket_wslay>(*app, socket);
	auto events = std::make_shared<test::websocket_events>();
	handle = client->connect(http::url(peer.url()), test::record_into(events), {});
	ASSERT_TRUE(run_loop_until([&] { return events->opens > 0 || events->closed(); }));
	ASSERT_EQ(events->opens, 1) << ret_to_string(events->reason);
	// The frame of "go" (two bytes of head, four of mask, two of text)
	// reaches the peer, whose pings it sets off; no pong does.
	socket->hold_after(8);
	ASSERT_FALSE(client->send("go"));
	const auto pauses = [&] {
		std::vector<std::string> found;
		for (const std::string &text : log.texts(LOG_WEBSOCKET, log_severity::WARN))
			if (text.starts_with("Reading paused"))
				found.push_back(text.substr(0, text.find(" taken ")));
		return found;
	};
	ASSERT_TRUE(run_loop_until([&] { return !pauses().empty(); })) << peer.output();

	advance_clocks(qarn_websocket_wslay::DRAIN_TIMEOUT - 100 * NS_PER_MS);
	run_loop_for(milliseconds(50));
	EXPECT_FALSE(events->closed()) << "before the limit: " << ret_to_string(events->reason);
	advance_clocks(100 * NS_PER_MS);
	ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
	EXPECT_EQ(ret_code(events->reason), FAIL_TIMEOUT);
	EXPECT_TRUE(events->reason->get_message().starts_with("The peer does not read: "))
		<< ret_to_string(events->reason);
	EXPECT_EQ(client->get_state(), UNCONNECTED);
	EXPECT_EQ(pauses(), std::vector<std::string>{"Reading paused: the peer has not"});
}

// A server that now and then pings, sends a binary message or a pong not
// asked for: each kind is counted into one record per interval, and none is
// logged one by one.
TEST_F(WebsocketTiming, OccasionalFramesOfThePeerMakeOneRecordPerInterval)
{
	const struct {
		const char *command;
		const char *after;
		std::string record;
	} cases[] = {
		{"ping", "pong received", "DEBUG: Pings from the peer: "},
		{"binary", "after binary", "WARN: Binary frames from the peer: "},
		{"pong", "after pong", "WARN: Unasked pongs from the peer: "},
	};
	websocket_peer peer("serve");
	test::held_clocks held;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.command);
		auto events = open_connected(peer.url("/echo"));
		test::captured_log log;
		const auto send = [&](size_t answered) {
			ASSERT_FALSE(client->send(c.command));
			ASSERT_TRUE(run_loop_until([&] { return events->messages.size() == answered; }));
			EXPECT_EQ(events->messages.back(), c.after);
		};
		// Two within the interval, the third after it.
		send(1);
		advance_clocks(peer_frame_count::RECORD_INTERVAL / 2);
		send(2);
		EXPECT_EQ(peer_records(log), std::vector<std::string>{});
		advance_clocks(peer_frame_count::RECORD_INTERVAL / 2);
		send(3);
		EXPECT_EQ(peer_records(log), std::vector<std::string>{c.record + "2"});
		client->disconnect(QARN_RET(FAIL, "the test ends"));
		ASSERT_TRUE(run_loop_until([&] { return events->closed(); }));
		EXPECT_EQ(peer_records(log), (std::vector<std::string>{c.record + "2", c.record + "1"}));
		handle.reset();
	}
}

} // namespace
} // namespace qarn
