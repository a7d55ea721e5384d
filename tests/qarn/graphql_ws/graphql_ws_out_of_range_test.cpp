// Numbers beyond a double's range in a message of the live connection, from
// the protocol's reference server over TLS on loopback: each message is bad
// data, as a message nested without end is, and the next connection is
// made and acknowledged as before.

#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "tests/qarn/graphql_ws/graphql_ws_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <string>

namespace qarn {
namespace {

constexpr const char *out_of_range_paused_query = "subscription PausedUpdates { pausedUpdates { paused replyTo } }";

class GraphqlWsOutOfRange : public test::graphql_ws_test {};

TEST_F(GraphqlWsOutOfRange, ANumberNoDoubleHoldsIsBadDataAndTheNextConnectionIsMade)
{
	const std::string digits400 = "1" + std::string(400, '0');
	const std::string messages[] = {
		R"({"type":"next","id":"99999","payload":{"data":{"x":1e400}}})",
		R"({"type":"ping","payload":{"x":1e400}})",
		R"({"type":"next","id":"99999","payload":{"data":{"x":)" + digits400 + "}}}",
		R"({"type":"pong","payload":{"x":-1e400}})",
		R"({"type":"error","id":"1","payload":[{"message":"x","extensions":{"code":-)" + digits400 + "}}]}",
	};
	for (const std::string &text : messages) {
		SCOPED_TRACE(text.substr(0, 40));
		acks = closes = 0;
		output_at_start = server->process.output().size();
		connect_acknowledged();
		auto paused = std::make_shared<test::subscription_events>();
		qarn_graphql_subscription handle = subscribe(out_of_range_paused_query, paused);
		ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
		test::captured_log log;
		server_sends(text);
		ASSERT_TRUE(run_loop_until([&] { return closes > 0; }));
		EXPECT_EQ(ret_code(closed_with), FAIL_BAD_DATA) << ret_to_string(closed_with);
		EXPECT_EQ(ret_code(paused->result), FAIL_BAD_DATA);
		EXPECT_EQ(paused->ends, 1);
		EXPECT_TRUE(wait_for_server("CLOSE 4400 Invalid message"));
		const std::vector<std::string> warnings = log.texts(LOG_GRAPHQL, log_severity::WARN);
		// The message's record, then its websocket's close.
		ASSERT_EQ(warnings.size(), 2u);
		EXPECT_EQ(warnings.front(), "Invalid message string: " + std::to_string(text.size()) + " bytes beginning '" +
						    text.substr(0, 16) + "'");
		handle = {};
		connection.reset();
	}
	// The player is still here: a connection after them all is a good one.
	acks = closes = 0;
	connect_acknowledged();
	auto paused = std::make_shared<test::subscription_events>();
	qarn_graphql_subscription handle = subscribe(out_of_range_paused_query, paused);
	ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
	EXPECT_EQ(closes, 0);
}

} // namespace
} // namespace qarn
