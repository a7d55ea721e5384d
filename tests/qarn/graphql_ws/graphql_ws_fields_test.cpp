// Each field the connection reads of each message kind, given what no
// server of the protocol sends: a value of the wrong type, null, numbers
// beyond int32 and int64, negative or huge, and nothing at all. The player
// lives; a message it cannot act on is refused with one record and ends
// the connection as bad data, a result of any shape is the subscriber's to
// read, an error message whose errors do not read
// still ends its subscription, and a field no one reads changes nothing.

#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "tests/qarn/graphql_ws/graphql_ws_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qarn {
namespace {

constexpr const char *paused_query = "subscription PausedUpdates { pausedUpdates { paused replyTo } }";

// None stands for the field left out.
using field_value = std::optional<std::string>;

// The wrong types, null, numbers beyond int32, int64 and uint64, negative
// and near a double's end, and nothing; a field that wants no text adds one.
std::vector<field_value> bad_values(std::vector<field_value> more = {})
{
	std::vector<field_value> values = {"{}",   "[]", "true",  "null", "2147483648", "-9223372036854775809",
					   "18446744073709551616", "-1", "1e308", std::nullopt};
	values.insert(values.end(), more.begin(), more.end());
	return values;
}

// An object of the members given and, unless left out, key with value.
std::string with_field(const std::string &members, const char *key, const field_value &value)
{
	std::string text = "{" + members;
	if (value)
		text += (members.empty() ? "" : ",") + std::string("\"") + key + "\":" + *value;
	return text + "}";
}

enum class outcome {
	// The connection ends as bad data with reason.
	REFUSED,
	// The subscription ends with the error reason, the connection stays.
	SUBSCRIPTION_FAILS,
	// Read as it would be without the field.
	UNCHANGED,
	// Handed to the subscriber as it is; the connection stays.
	DELIVERED,
};

struct field_case {
	std::string message;
	outcome expected;
	std::string reason;
};

std::vector<field_case> cases()
{
	std::vector<field_case> all;
	const auto add = [&all](const std::vector<field_value> &values, const auto &message, outcome expected,
				const std::string &reason) {
		for (const field_value &value : values)
			all.push_back({message(value), expected, reason});
	};
	add(bad_values(), [](const field_value &v) { return with_field(R"("id":"1","payload":{})", "type", v); },
	    outcome::REFUSED, "Message without type");
	for (const auto &[kind, name] : {std::pair{"next", "Next"}, {"complete", "Complete"}, {"error", "Error"}}) {
		const std::string members = std::string(R"("type":")") + kind + R"(","payload":{"data":{}})";
		add(bad_values({R"("2147483648")", R"("")", R"("1x")"}),
		    [&](const field_value &v) { return with_field(members, "id", v); }, outcome::REFUSED,
		    std::string(name) + " message without valid subscription ID");
	}
	// Whatever the result holds is the subscriber's to read; only a message
	// without one breaks the protocol.
	std::vector<field_value> results = bad_values({R"("text")"});
	std::erase(results, std::nullopt);
	add(results, [](const field_value &v) { return with_field(R"("type":"next","id":"1")", "payload", v); },
	    outcome::DELIVERED, "");
	add({std::nullopt}, [](const field_value &v) { return with_field(R"("type":"next","id":"1")", "payload", v); },
	    outcome::REFUSED, "Next message without payload");
	add(bad_values({R"("text")"}),
	    [](const field_value &v) { return with_field(R"("type":"error","id":"1")", "payload", v); },
	    outcome::SUBSCRIPTION_FAILS, "Unknown error");
	add(bad_values(),
	    [](const field_value &v) {
		    return R"({"type":"error","id":"1","payload":[)" + with_field("", "message", v) + "]}";
	    },
	    outcome::SUBSCRIPTION_FAILS, "Unknown error");
	add(bad_values({R"("text")"}),
	    [](const field_value &v) {
		    return R"({"type":"error","id":"1","payload":[)" + with_field(R"("message":"gone")", "extensions", v) +
			   "]}";
	    },
	    outcome::SUBSCRIPTION_FAILS, "gone");
	add(bad_values(),
	    [](const field_value &v) {
		    return R"({"type":"error","id":"1","payload":[{"message":"gone","extensions":)" +
			   with_field("", "code", v) + "}]}";
	    },
	    outcome::SUBSCRIPTION_FAILS, "gone");
	for (const char *kind : {"ping", "pong", "connection_ack"})
		add(bad_values({R"("text")"}),
		    [&](const field_value &v) {
			    return with_field(std::string(R"("type":")") + kind + "\"", "payload", v);
		    },
		    outcome::UNCHANGED, "");
	return all;
}

// The records a message caused, short of the end of the connection it may
// cause.
std::vector<std::string> records_of_the_message(test::captured_log &log)
{
	std::vector<std::string> found;
	for (const test::captured_log::record &record : log.records())
		if (record.severity >= log_severity::NOTICE && !record.text.starts_with("Websocket closed with code"))
			found.push_back(record.text);
	return found;
}

class GraphqlWsFields : public test::graphql_ws_test {};

TEST_F(GraphqlWsFields, AFieldOutOfShapeIsRefusedWithOneRecordAndThePlayerLives)
{
	for (const field_case &c : cases()) {
		SCOPED_TRACE(c.message);
		acks = closes = server_sent = 0;
		closed_with.reset();
		output_at_start = server->process.output().size();
		connect_acknowledged();
		auto paused = std::make_shared<test::subscription_events>();
		qarn_graphql_subscription handle = subscribe(paused_query, paused);
		ASSERT_TRUE(run_loop_until([&] { return !paused->payloads.empty(); }));
		test::captured_log log;
		server_sends(c.message);
		const std::vector<std::string> found = [&] {
			if (c.expected == outcome::REFUSED) {
				EXPECT_TRUE(run_loop_until([&] { return closes > 0; }));
				EXPECT_EQ(ret_code(closed_with), FAIL_BAD_DATA);
				EXPECT_EQ(closed_with ? closed_with->get_message() : "", c.reason);
				EXPECT_EQ(ret_code(paused->result), FAIL_BAD_DATA);
				EXPECT_TRUE(wait_for_server("CLOSE 4400 " + c.reason));
			} else {
				// The test's reply follows the message.
				EXPECT_TRUE(run_loop_until([&] { return server_sent > 0 || closes > 0; }));
				EXPECT_EQ(closes, 0) << ret_to_string(closed_with);
				EXPECT_EQ(acks, 1);
				if (c.expected == outcome::SUBSCRIPTION_FAILS) {
					EXPECT_EQ(paused->ends, 1);
					EXPECT_EQ(ret_code(paused->result), FAIL_BAD_DATA);
					EXPECT_EQ(paused->result ? paused->result->get_message() : "", c.reason);
				} else {
					EXPECT_TRUE(handle.is_active());
				}
				if (c.expected == outcome::DELIVERED) {
					EXPECT_EQ(paused->payloads.size(), 2u);
					EXPECT_EQ(paused->payloads.back(),
						  nlohmann::json::parse(c.message)["payload"]);
				}
			}
			return records_of_the_message(log);
		}();
		const bool recorded = c.expected == outcome::REFUSED || c.expected == outcome::SUBSCRIPTION_FAILS;
		EXPECT_EQ(found.size(), recorded ? 1u : 0u)
			<< (found.empty() ? std::string() : found.front());
		connection.reset();
	}
}

} // namespace
} // namespace qarn
