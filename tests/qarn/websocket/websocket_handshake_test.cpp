/*
 * Checks the pieces of the upgrade apart from any connection: no test here starts a peer or
 * connects. The first tests call plain functions that turn a key, a URL and connect options into
 * text, and compare that text whole or expect an empty string as refusal. The options are also
 * taken to JSON and back, and the state names are read by number. The last two tests use the
 * application of the fixture, since a key is made with its loop and a client needs it to exist.
 */
#include "qarn/websocket/websocket_handshake.h"

#include "qarn/util/base64.h"
#include "qarn/websocket/websocket_wslay.h"
#include "tests/qarn/websocket/websocket_fixture.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <set>
#include <string>

namespace qarn {
namespace {

TEST(WebsocketHandshake, AcceptValueIsTheProtocolsHashOfTheKey)
{
	// The example of RFC 6455, section 1.3.
	EXPECT_EQ(websocket_accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebsocketHandshake, RequestListsItsHeadersInNameOrderAndKeepsItsOwn)
{
	qarn_connect_options options;
	options.subprotocol = "graphql-transport-ws";
	// Three of these names belong to the handshake. The caller's values for them are dropped in
	// favour of the handshake's own, and the protocol comes from options.subprotocol; only
	// Authorization passes through.
	options.headers = {{"Authorization", "Bearer secret-token"},
			   {"Upgrade", "h2c"},
			   {"Sec-WebSocket-Key", "forged"},
			   {"Sec-WebSocket-Protocol", "other"}};
	const std::string request = build_upgrade_request(http::url("wss://vesk.example:8443/api/playback/ws?x=1"),
							  "corvo/1.2.3", "a2V5a2V5a2V5a2V5a2V5aw==", options);
	EXPECT_EQ(request, "GET /api/playback/ws HTTP/1.1\r\n"
			   "Authorization: Bearer secret-token\r\n"
			   "Connection: Upgrade\r\n"
			   "Host: vesk.example\r\n"
			   "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
			   "Sec-WebSocket-Protocol: graphql-transport-ws\r\n"
			   "Sec-WebSocket-Version: 13\r\n"
			   "Upgrade: websocket\r\n"
			   "User-Agent: corvo/1.2.3\r\n"
			   "\r\n");
	// The form meant for the log loses the token but keeps harmless lines such as Host.
	const std::string logged = upgrade_request_for_log(request);
	EXPECT_EQ(logged.find("secret-token"), std::string::npos);
	EXPECT_NE(logged.find("Host: vesk.example\r\n"), std::string::npos);
}

TEST(WebsocketHandshake, RequestThatWouldBreakItsLinesIsNotMade)
{
	const http::url url("wss://vesk.example/ws");
	// A URL without a path asks for "/". The 16 characters are the request line, 14 plus its CR
	// LF.
	EXPECT_EQ(build_upgrade_request(http::url("wss://vesk.example"), "ua", "k", {}).substr(0, 16), "GET / HTTP/1.1\r\n");
	// A line break in a value or a name would start a header of its own, an empty name makes no
	// header, and "X:Y" with "v" would be read as X with the value "Y: v".
	for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
		     {"X-Evil", "a\r\nAuthorization: x"}, {"X-Evil\r\nHost", "v"}, {"", "v"}, {"X:Y", "v"}}) {
		qarn_connect_options options;
		options.headers[name] = value;
		EXPECT_EQ(build_upgrade_request(url, "ua", "k", options), "") << name;
	}
	EXPECT_EQ(build_upgrade_request(url, "ua\nX-Injected: 1", "k", {}), "");
	// A space in the path would give the request line four parts where it must have three.
	EXPECT_EQ(build_upgrade_request(http::url("wss://vesk.example/a b"), "ua", "k", {}), "");
}

TEST(WebsocketHandshake, ConnectOptionsReadBackFromTheirJson)
{
	qarn_connect_options options;
	options.subprotocol = "chat";
	options.headers = {{"X-One", "1"}};
	options.connect_timeout = 5 * NS_PER_SEC;
	options.ping_options = qarn_ping_options{30 * NS_PER_SEC, 15 * NS_PER_SEC};
	const nlohmann::json json = options;
	// Durations are written in ISO 8601 form, so 5 seconds become "PT5S".
	EXPECT_EQ(json, nlohmann::json::parse(R"({"subprotocol":"chat","headers":{"X-One":"1"},"connect_timeout":"PT5S",
		"ping_options":{"ping_interval":"PT30S","pong_timeout":"PT15S"}})"));
	const auto back = json.get<qarn_connect_options>();
	EXPECT_EQ(back.subprotocol, options.subprotocol);
	EXPECT_EQ(back.headers, options.headers);
	EXPECT_EQ(back.connect_timeout, options.connect_timeout);
	ASSERT_TRUE(back.ping_options);
	EXPECT_EQ(back.ping_options->pong_timeout, 15 * NS_PER_SEC);

	const nlohmann::json absent = qarn_connect_options{};
	// Options that are not set are written as null, not left out. Reading relies on that: the
	// first bad case below fails only because the key ping_options is missing.
	EXPECT_EQ(absent, nlohmann::json::parse(
				  R"({"subprotocol":null,"headers":{},"connect_timeout":null,"ping_options":null})"));
	EXPECT_FALSE(absent.get<qarn_connect_options>().ping_options);

	// The others have a wrong type for the subprotocol, for the headers and for a header's value,
	// and ping options without their pong_timeout.
	for (const char *bad : {R"({"subprotocol":null,"headers":{},"connect_timeout":null})",
				R"({"subprotocol":1,"headers":{},"connect_timeout":null,"ping_options":null})",
				R"({"subprotocol":null,"headers":[],"connect_timeout":null,"ping_options":null})",
				R"({"subprotocol":null,"headers":{"a":1},"connect_timeout":null,"ping_options":null})",
				R"({"subprotocol":null,"headers":{},"connect_timeout":null,"ping_options":{"ping_interval":"PT1S"}})"})
		EXPECT_THROW(nlohmann::json::parse(bad).get<qarn_connect_options>(), nlohmann::json::exception) << bad;
}

TEST(WebsocketHandshake, StateNames)
{
	// The index is the state's number, the first name is for JSON and the second for the log. They
	// differ only for states 2 and 3. Number 5 reads like 0, and so does -1 in the log.
	const std::vector<std::pair<std::string, std::string>> expected = {
		{"UNCONNECTED", "UNCONNECTED"},	      {"CONNECTING", "CONNECTING"}, {"SEND_HANDSHAKE", "SEND_HELLO"},
		{"RECEIVE_HANDSHAKE", "RECV_HELLO"}, {"CONNECTED", "CONNECTED"},   {"UNCONNECTED", "UNCONNECTED"},
	};
	for (int state = 0; state < 6; ++state) {
		EXPECT_EQ(websocket_state_json_name(state), expected[state].first);
		EXPECT_EQ(websocket_state_log_name(state), expected[state].second);
	}
	EXPECT_STREQ(websocket_state_log_name(-1), "UNCONNECTED");
}

class WebsocketClientState : public test::websocket_test {};

TEST_F(WebsocketClientState, KeysAreRandomSixteenBytes)
{
	std::set<std::string> keys;
	for (int i = 0; i < 50; ++i) {
		const std::string key = make_websocket_key(loop());
		// 16 bytes are five groups of three and one byte over; base64 writes four characters for
		// each, with padding, so 24.
		EXPECT_EQ(key.size(), 24u);
		EXPECT_EQ(base64_decode(key, BASE64_STANDARD).size(), 16u);
		keys.insert(key);
	}
	// The set drops duplicates, so 50 entries mean that no key came twice.
	EXPECT_EQ(keys.size(), 50u);
}

TEST_F(WebsocketClientState, NewClientDescribesItselfUnconnected)
{
	// A client of its own, never connected, so the status shows the starting values.
	qarn_websocket_wslay fresh(*app);
	const nlohmann::json status = json_c_to_nlohmann(fresh.status_json().get());
	EXPECT_EQ(status["websocket_state_"], "UNCONNECTED");
	EXPECT_EQ(status["last_err_"], "T_OK");
	EXPECT_EQ(status["pending_requests_"], nlohmann::json::array());
	EXPECT_EQ(status["connect_options_"], nlohmann::json(qarn_connect_options{}));
	EXPECT_EQ(fresh.send("early")->get_message(), "Websocket isn't connected");
}

} // namespace
} // namespace qarn
