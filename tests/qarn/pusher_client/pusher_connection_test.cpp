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
#include <regex>

namespace qarn {
namespace {

using test::pusher_test;

class PusherConnection : public pusher_test {
protected:
	// The delays of "Reconnecting websocket in ..." records, in seconds.
	static std::vector<double> back_offs(test::captured_log &log)
	{
		static const std::regex delay("Reconnecting websocket in ([0-9.]+) seconds");
		std::vector<double> out;
		for (const std::string &text : log.texts(LOG_PUSHER_CLIENT, log_severity::INFO)) {
			std::smatch m;
			if (std::regex_search(text, m, delay))
				out.push_back(std::stod(m[1]));
		}
		return out;
	}
};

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
		EXPECT_EQ(upgrades[i].at("target"), i == 0 ? "/" : "/?session_id=session-1");
		const nlohmann::json &headers = upgrades[i].at("headers");
		ASSERT_EQ(headers.size(), 8u) << headers.dump();
		const std::vector<std::pair<std::string, std::string>> expected = {
			{"Upgrade", "websocket"},
			{"Connection", "Upgrade"},
			{"Authorization", "Bearer " + token},
			{"Host", "localhost:" + std::to_string(peer->port("ws"))},
			{"User-Agent", "Vadurid Remote " + build + " testbox"},
			{"Origin", qarn_pusher_client::ORIGIN},
		};
		for (size_t h = 0; h < expected.size(); ++h)
			EXPECT_EQ(headers[h], nlohmann::json::array({expected[h].first, expected[h].second}));
		EXPECT_EQ(headers[6][0], "Sec-WebSocket-Key");
		EXPECT_EQ(headers[6][1].get<std::string>().size(), 24u);
		EXPECT_EQ(headers[7], nlohmann::json::array({"Sec-WebSocket-Version", "13"}));
	}
	// A fresh key for each connection.
	EXPECT_NE(upgrades[0]["headers"][6][1], upgrades[1]["headers"][6][1]);
}

} // namespace
} // namespace qarn
