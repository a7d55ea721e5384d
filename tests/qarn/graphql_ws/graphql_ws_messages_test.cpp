#include "qarn/graphql_ws/graphql_subscription.h"
#include "qarn/graphql_ws/graphql_ws_messages.h"
#include "qarn/log/json_log.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <optional>
#include <string>
#include <vector>

namespace qarn {
namespace {

TEST(GraphqlWsMessages, SubscriptionIds)
{
	const struct {
		const char *text;
		std::optional<int32_t> id;
	} cases[] = {
		{"1", 1},	 {" 42 ", 42},	       {"+7", 7},		{"\t+3\n", 3},	   {"-5", -5},
		{"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"", std::nullopt},  {"  ", std::nullopt},
		{"1x", std::nullopt},	    {"x1", std::nullopt},	  {"1 2", std::nullopt}, {"+-1", std::nullopt},
		{"++1", std::nullopt},	    {"0x10", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse_subscription_id(c.text), c.id) << '"' << c.text << '"';
}

// The messages of a failure chain, head first.
std::vector<std::string> chain_messages(ret_t ret)
{
	std::vector<std::string> messages;
	for (; ret; ret = ret->get_cause())
		messages.push_back(ret->get_message());
	return messages;
}

TEST(GraphqlWsMessages, ErrorPayloadIsTheProtocolsArrayOfErrors)
{
	const struct {
		const char *payload;
		std::vector<std::string> chain;
	} cases[] = {
		{R"([{"message":"first","extensions":{"code":"A"}},{"message":"second","extensions":{"code":"B"}}])",
		 {"B: second", "A: first"}},
		{R"([{"message":"plain","extensions":{"code":7}}])", {"plain"}},
		{R"([{"locations":[]},{"message":3},"text"])", {"Unknown error", "Unknown error", "Unknown error"}},
		{R"([])", {"Unknown error"}},
		// Not what the protocol sends: its payload is the array itself.
		{R"({"errors":[{"message":"nested"}]})", {"Unknown error"}},
		{R"(null)", {"Unknown error"}},
	};
	for (const auto &c : cases) {
		const ret_t ret = graphql_errors_to_ret(nlohmann::json::parse(c.payload), QARN_FFL);
		EXPECT_EQ(chain_messages(ret), c.chain) << c.payload;
		EXPECT_EQ(ret_code(ret), FAIL_BAD_DATA);
	}
}

// A payload the size of the message bound makes a short chain of short texts.
TEST(GraphqlWsMessages, ErrorPayloadsOfAnySizeMakeABoundedChain)
{
	const std::string long_text(1 << 20, 'e');
	const auto errors_of = [](size_t count, const nlohmann::json &error) {
		return nlohmann::json(std::vector<nlohmann::json>(count, error));
	};
	const struct {
		nlohmann::json payload;
		size_t chain_length;
		std::string head;
	} cases[] = {
		{errors_of(GRAPHQL_WS_ERRORS_SHOWN, {{"message", "m"}}), GRAPHQL_WS_ERRORS_SHOWN, "m"},
		{errors_of(GRAPHQL_WS_ERRORS_SHOWN + 2, {{"message", "m"}}), GRAPHQL_WS_ERRORS_SHOWN + 1,
		 "... and 2 more errors"},
		// 1 MiB of empty errors.
		{errors_of(262144, nlohmann::json::object()), GRAPHQL_WS_ERRORS_SHOWN + 1,
		 "... and " + std::to_string(262144 - GRAPHQL_WS_ERRORS_SHOWN) + " more errors"},
		{errors_of(1, {{"message", long_text}}), 1, truncate_for_log(long_text)},
		{errors_of(1, {{"message", "m"}, {"extensions", {{"code", long_text}}}}), 1,
		 truncate_for_log(long_text) + ": m"},
	};
	for (const auto &c : cases) {
		const ret_t ret = graphql_errors_to_ret(c.payload, QARN_FFL);
		const std::vector<std::string> chain = chain_messages(ret);
		ASSERT_EQ(chain.size(), c.chain_length) << c.head.substr(0, 40);
		EXPECT_EQ(chain.front(), c.head);
		EXPECT_EQ(ret_code(ret), FAIL_BAD_DATA);
	}
}

TEST(GraphqlWsMessages, LoggedMessagesHideCredentialsAndResults)
{
	EXPECT_EQ(graphql_message_for_log(nlohmann::json::parse(
			  R"({"type":"connection_init","payload":{"Authorization":"Bearer t0k3n","Other":"x"}})")),
		  R"({"payload":{"Authorization":"[REDACTED]","Other":"[REDACTED]"},"type":"connection_init"})");
	EXPECT_EQ(graphql_message_for_log(nlohmann::json::parse(R"({"type":"next","id":"1","payload":{"data":{"token":"t"}}})")),
		  R"({"id":"1","payload":"[REDACTED]","type":"next"})");
	EXPECT_EQ(graphql_message_for_log(nlohmann::json::parse(R"({"type":"complete","id":"1"})")),
		  R"({"id":"1","type":"complete"})");
	EXPECT_EQ(graphql_message_text(nlohmann::json{{"text", std::string("a\xff")}}), "{\"text\":\"a\xef\xbf\xbd\"}");
	// A record's text is cut, with or without a type.
	for (const nlohmann::json &message : {nlohmann::json{{"type", "error"}, {"id", std::string(100000, '1')}},
					      nlohmann::json{{"id", std::string(100000, '1')}}}) {
		const std::string shown = graphql_message_for_log(message);
		EXPECT_EQ(shown.size(), LOG_TEXT_MAX_BYTES + LOG_TEXT_TRUNCATED_MARKER.size());
		EXPECT_TRUE(shown.ends_with(LOG_TEXT_TRUNCATED_MARKER)) << shown.substr(shown.size() - 30);
	}
	// A text that is no message: its length and first bytes, printable.
	EXPECT_EQ(graphql_unreadable_for_log("{\"type\":\"next\",\"id\":\"1\",\"payload\":{\"token\":\"t"),
		  "45 bytes beginning '{\"type\":\"next\",\"'");
	EXPECT_EQ(graphql_unreadable_for_log(std::string("\xff\n\0x", 4)), "4 bytes beginning '???x'");
	EXPECT_EQ(graphql_unreadable_for_log(""), "0 bytes beginning ''");
	EXPECT_EQ(graphql_url_for_status(http::url("wss://user:pw@vesk.example:443/api/playback/ws?q=1")),
		  "wss://user:[REDACTED]@vesk.example:443/api/playback/ws?q=1");
	EXPECT_EQ(graphql_url_for_status(http::url("https://vesk.example:443/ws")), "https://vesk.example/ws");
}

TEST(GraphqlWsSubscription, HandleEndsItsSubscriptionOnceWhenLetGo)
{
	std::vector<int32_t> ended;
	const auto make = [&](int32_t id) {
		return qarn_graphql_subscription([&ended](int32_t i) { ended.push_back(i); }, id,
						 std::make_shared<std::atomic<bool>>(true));
	};
	{
		const qarn_graphql_subscription empty;
		EXPECT_FALSE(empty.is_active());
		EXPECT_EQ(empty.get_id(), 0);
	}
	{
		qarn_graphql_subscription first = make(1);
		EXPECT_TRUE(first.is_active());
		qarn_graphql_subscription moved(std::move(first));
		EXPECT_TRUE(moved.is_active());
		EXPECT_FALSE(first.is_active());
		// The subscription held before is left live: its function goes uncalled.
		qarn_graphql_subscription other = make(2);
		other = std::move(moved);
		EXPECT_EQ(other.get_id(), 1);
		other = std::move(other);
		EXPECT_EQ(other.get_id(), 1);
	}
	EXPECT_EQ(ended, std::vector<int32_t>{1});
}

} // namespace
} // namespace qarn
