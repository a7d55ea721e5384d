// A push service that floods the player with frames it did not ask for: the
// connection ends at the first frame over the bound, with one record of the
// flood, and the player connects again after a back-off that keeps growing
// while each connection is flooded or ended soon after its Welcome, until
// one lasts.

#include "qarn/websocket/peer_frame_count.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>

// The test programs are built as one unit: names of their own.
namespace qarn::pusher_flood {
namespace {

const std::string bound = std::to_string(peer_frame_count::MAX_PER_INTERVAL);
const std::string over = std::to_string(peer_frame_count::MAX_PER_INTERVAL + 1);

class PusherFlood : public test::pusher_test {
protected:
	// The records of the websocket and the push protocol at WARN and above.
	static std::vector<std::string> warnings(test::captured_log &log)
	{
		std::vector<std::string> found;
		for (const test::captured_log::record &record : log.records())
			if ((record.tags == LOG_WEBSOCKET || record.tags == LOG_PUSHER) &&
			    record.severity >= log_severity::WARN)
				found.push_back(record.text);
		return found;
	}

	// The device error the connection's end sets (on a later turn of the loop).
	std::string websocket_error()
	{
		qarn_error_t error;
		EXPECT_TRUE(run_loop_until([&] {
			return !errors->get_error(DEVICE_ERROR_WEBSOCKET, error) && !error.resolved && !error.info.empty();
		}));
		return error.info;
	}
};

TEST_F(PusherFlood, AServiceThatFloodsPingsIsEndedWithOneRecordAndConnectedAgain)
{
	ASSERT_TRUE(wait_welcome());
	test::captured_log log;
	peer->push_control("POST", "/pings", {{"count", 20000}});
	ASSERT_TRUE(run_loop_until([&] { return journal("closed").size() == 1; }, std::chrono::seconds(60)));
	ASSERT_TRUE(wait_unconnected());
	const std::string error = websocket_error();
	EXPECT_NE(error.find("Ping flood: the peer sent more than " + bound + " pings"), std::string::npos) << error;
	const std::vector<std::string> found = warnings(log);
	EXPECT_EQ(std::ranges::count_if(found, [](const std::string &t) { return t.starts_with("Ping flood: "); }), 1);
	EXPECT_LE(found.size(), 3u) << found.size() << " records, the first " << found.front();

	for (int wait = 0; wait < 60 && journal("upgrade").size() < 2; ++wait)
		advance(10 * NS_PER_SEC);
	EXPECT_TRUE(wait_welcome());
	EXPECT_EQ(journal("upgrade").size(), 2u);
}

struct frame_flood {
	const char *kind;
	// What ends the connection, as its first words.
	std::string reason;
	// The one record of the connection at WARN and above, cut before its
	// seconds; none for a frame wslay fails the connection at.
	std::vector<std::string> records;
};

void PrintTo(const frame_flood &flood, std::ostream *out)
{
	*out << flood.kind;
}

class PusherFrameFlood : public PusherFlood, public testing::WithParamInterface<frame_flood> {};

TEST_P(PusherFrameFlood, IsEndedWithOneRecord)
{
	const frame_flood &flood = GetParam();
	ASSERT_TRUE(wait_welcome());
	test::captured_log log;
	peer->push_control("POST", "/flood", {{"kind", flood.kind}, {"count", 20000}});
	ASSERT_TRUE(run_loop_until([&] { return journal("closed").size() == 1; }, std::chrono::seconds(60)));
	ASSERT_TRUE(wait_unconnected());
	const std::string error = websocket_error();
	EXPECT_NE(error.find(flood.reason), std::string::npos) << error;
	std::vector<std::string> found = warnings(log);
	for (std::string &text : found)
		text = text.substr(0, text.find(" in "));
	EXPECT_EQ(found, flood.records);
}

INSTANTIATE_TEST_SUITE_P(
	Kinds, PusherFrameFlood,
	testing::Values(
		frame_flood{"pong", "Pong flood: the peer sent more than " + bound + " unasked pongs in ",
			    {"Pong flood: " + over + " unasked pongs from the peer"}},
		frame_flood{"binary", "Binary frame flood: the peer sent more than " + bound + " binary frames in ",
			    {"Binary frame flood: " + over + " binary frames from the peer"}},
		frame_flood{"ack", "Ack flood: the peer sent more than " + bound + " Acks of no waiting request in ",
			    {"Ack flood: " + over + " Acks of no waiting request from the peer"}},
		frame_flood{"error", "Error flood: the peer sent more than " + bound + " Errors of no waiting request in ",
			    {"Error flood: " + over + " Errors of no waiting request from the peer"}},
		frame_flood{"message", "Message flood: the peer sent more than " + bound + " Messages of no subscription in ",
			    {"Message flood: " + over + " Messages of no subscription from the peer"}},
		frame_flood{"heartbeat", "Heartbeat flood: the peer sent more than " + bound + " heartbeats in ",
			    {"Heartbeat flood: " + over + " heartbeats from the peer"}},
		// Frames no peer may send: the first fails the connection.
		frame_flood{"continuation", "Websocket closed with code: 1002", {}},
		frame_flood{"opcode", "Websocket closed with code: 1002", {}}),
	[](const testing::TestParamInfo<frame_flood> &info) { return std::string(info.param.kind); });

// How a service ends a connection after its Welcome: a flood, or a way
// that is no limit.
void end_connection(test::backend_peer &service, const std::string &how)
{
	if (how == "flood")
		service.push_control("POST", "/flood", {{"kind", "binary"}, {"count", 20000}});
	else if (how == "garbage")
		service.push_control("POST", "/send", {{"text", "{"}});
	else if (how == "unknown type")
		service.push_control("POST", "/send", {{"Type", "Bogus"}});
	else
		service.push_control("POST", "/drop");
}

class PusherBackOff : public PusherFlood {
protected:
	// The Welcomes since log began.
	static size_t welcomes(test::captured_log &log)
	{
		const std::vector<std::string> infos = log.texts(LOG_PUSHER, log_severity::INFO);
		return static_cast<size_t>(std::ranges::count_if(
			infos, [](const std::string &t) { return t.starts_with("Welcome received from pusher!"); }));
	}

	// The round-th connection since log began (from 1) ended the way how
	// says once welcomed, and its back-off waited out: the delay, in seconds.
	double end_and_wait(test::captured_log &log, size_t round, const std::string &how)
	{
		SCOPED_TRACE(how);
		EXPECT_TRUE(run_loop_until([&] { return welcomes(log) == round - 1 && pusher->get_state() == CONNECTED; }));
		end_connection(*peer, how);
		EXPECT_TRUE(run_loop_until([&] { return journal("closed").size() == round; }, std::chrono::seconds(60)));
		EXPECT_TRUE(wait_unconnected());
		if (how == "flood") {
			const std::string error = websocket_error();
			EXPECT_NE(error.find("Binary frame flood: "), std::string::npos) << error;
		}
		EXPECT_TRUE(run_loop_until([&] { return back_offs(log).size() == round; }));
		const double delay = back_offs(log).empty() ? 0.0 : back_offs(log).back();
		advance(static_cast<duration_ns>(delay * NS_PER_SEC) + NS_PER_SEC);
		return delay;
	}
};

// Each connection's Welcome restarts the back-off; a flood's end must not
// let it, or the service's flood costs a connection every 20 to 40 s.
TEST_F(PusherBackOff, AServiceThatFloodsEachConnectionIsTriedLessAndLessOften)
{
	ASSERT_TRUE(wait_welcome());
	test::captured_log log;
	std::vector<double> delays;
	for (size_t round = 1; round <= 3; ++round)
		delays.push_back(end_and_wait(log, round, "flood"));
	// Each wait at least twice the one before, up to the cap.
	EXPECT_GE(delays[0], 20.0);
	for (size_t i = 1; i < delays.size(); ++i)
		EXPECT_GE(delays[i], std::min(2 * delays[i - 1], 240.0) - 0.001) << i;
}

// Nor may any other end soon after it, or a service that breaks each
// connection costs one every 20 to 40 s for ever, and wipes a flood's
// longer wait.
TEST_F(PusherBackOff, AServiceThatEndsEachConnectionSoonAfterItsWelcomeIsTriedLessAndLessOften)
{
	ASSERT_TRUE(wait_welcome());
	test::captured_log log;
	const std::vector<std::string> ends = {"flood", "garbage", "flood", "unknown type", "close", "flood"};
	std::vector<double> delays;
	for (const std::string &how : ends)
		delays.push_back(end_and_wait(log, delays.size() + 1, how));
	// Each wait at least twice the one before, up to the cap.
	EXPECT_GE(delays[0], 20.0);
	for (size_t i = 1; i < delays.size(); ++i)
		EXPECT_GE(delays[i], std::min(2 * delays[i - 1], 240.0) - 0.001) << i << ", after " << ends[i - 1];
}

TEST_F(PusherBackOff, AConnectionThatLastedTenMinutesStartsTheBackOffOver)
{
	ASSERT_TRUE(wait_welcome());
	test::captured_log log;
	const double first = end_and_wait(log, 1, "flood");
	const double second = end_and_wait(log, 2, "flood");
	EXPECT_GE(second, 2 * first - 0.001);
	// Ten minutes of answered heartbeats.
	ASSERT_TRUE(run_loop_until([&] { return welcomes(log) == 2; }));
	for (int minute = 0; minute < 10; ++minute) {
		const size_t sent = received("Heartbeat").size();
		advance(60 * NS_PER_SEC);
		ASSERT_TRUE(run_loop_until([&] { return received("Heartbeat").size() == sent + 1; })) << minute;
		run_loop_for(std::chrono::milliseconds(50));
		ASSERT_EQ(pusher->get_state(), CONNECTED) << minute;
	}
	const double after = end_and_wait(log, 3, "flood");
	EXPECT_GE(after, 20.0);
	EXPECT_LE(after, 40.0);
}

} // namespace
} // namespace qarn::pusher_flood
