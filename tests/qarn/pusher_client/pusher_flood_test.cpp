// A push service that floods the player with pings: the connection ends at
// the first ping over the bound, with one record of the flood, and the
// player connects again after its back-off.

#include "qarn/websocket/websocket_wslay.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>

// The test programs are built as one unit: names of their own.
namespace qarn::pusher_flood {
namespace {

class PusherFlood : public test::pusher_test {};

TEST_F(PusherFlood, AServiceThatFloodsPingsIsEndedWithOneRecordAndConnectedAgain)
{
	ASSERT_TRUE(wait_welcome());
	test::captured_log log;
	peer->push_control("POST", "/pings", {{"count", 20000}});
	ASSERT_TRUE(run_loop_until([&] { return journal("closed").size() == 1; }, std::chrono::seconds(60)));
	ASSERT_TRUE(wait_unconnected());
	qarn_error_t error;
	ASSERT_FALSE(errors->get_error(DEVICE_ERROR_WEBSOCKET, error));
	EXPECT_NE(error.info.find("Ping flood: the peer sent more than " +
				  std::to_string(qarn_websocket_wslay::MAX_PEER_PINGS) + " pings"),
		  std::string::npos)
		<< error.info;
	const std::vector<std::string> warnings = log.texts(LOG_WEBSOCKET, log_severity::WARN);
	EXPECT_EQ(std::ranges::count_if(warnings, [](const std::string &t) { return t.starts_with("Ping flood: "); }),
		  1);
	EXPECT_LE(warnings.size(), 3u) << warnings.size() << " records, the first " << warnings.front();

	for (int wait = 0; wait < 60 && journal("upgrade").size() < 2; ++wait)
		advance(10 * NS_PER_SEC);
	EXPECT_TRUE(wait_welcome());
	EXPECT_EQ(journal("upgrade").size(), 2u);
}

} // namespace
} // namespace qarn::pusher_flood
