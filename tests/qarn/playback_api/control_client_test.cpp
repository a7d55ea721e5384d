/*
 * Checks the calls made with the device's own access token: registering a playback client for a
 * sound zone and transferring playback to it. Each of these tests starts a call, waits in
 * finish(), then compares the recorded outcome with the request the peer received. The other tests
 * cover what the calls rest on: how the service URL is built from the vesk_host setting, how a
 * device type becomes a client type, and the exact text of the two documents.
 */
#include "qarn/playback_api/playback_documents.h"
#include "qarn/playback_api/playback_endpoint.h"
#include "tests/qarn/playback_api/playback_service_fixture.h"
#include "tests/support/captured_log.h"

namespace qarn::test {
namespace {

using json = nlohmann::json;
using created = qarn_control_client::create_playback_client_response;

class control_client_test : public playback_service_test {};

// The calls form a chain: the first reply supplies the token for query_me and the client id for
// the transfer, hence the ASSERT before either is read.
TEST_F(control_client_test, a_registered_client_talks_to_the_playback_endpoint_with_its_own_token)
{
	auto registered = std::make_shared<playback_outcome<created>>();
	control->create_playback_client("zone-1", {qarn_client_type::Embedded, "Shop", "Till"}, "challenge-text",
					record(registered), record_failure(registered), QARN_FFL);
	finish(registered);
	ASSERT_TRUE(registered->reply) << ret_to_string(registered->failure);
	EXPECT_TRUE(registered->reply->token.valid);
	EXPECT_EQ(registered->reply->token.subject, registered->reply->id);
	const backend_request request = last_request();
	EXPECT_EQ(request.path, "/api/control");
	EXPECT_EQ(request.header("authorization"), "Bearer tok-player");
	EXPECT_EQ(last_body()["operationName"], "CreatePlaybackClient");
	EXPECT_EQ(last_body()["variables"],
		  json::parse(R"({"soundZoneId": "zone-1", "challenge": "challenge-text",
				  "clientInfo": {"type": "Embedded", "name": "Shop", "description": "Till"}})"));

	// query_me takes its token as an argument, so the header must carry the one just issued;
	// create_playback_client takes none and went out with tok-player.
	auto me = std::make_shared<playback_outcome<qarn_playback_client_response>>();
	playback->query_me(std::nullopt, record(me), record_failure(me), registered->reply->token, QARN_FFL);
	finish(me);
	EXPECT_TRUE(me->reply) << ret_to_string(me->failure);
	EXPECT_EQ(last_request().header("authorization"), "Bearer " + registered->reply->token.token);

	auto transferred = std::make_shared<playback_outcome<bool>>();
	control->transfer_playback("zone-1", registered->reply->id, record_done(transferred),
				   record_failure(transferred), QARN_FFL);
	finish(transferred);
	EXPECT_EQ(transferred->successes, 1) << ret_to_string(transferred->failure);
	EXPECT_EQ(last_body()["variables"], json({{"soundZoneId", "zone-1"}, {"clientId", registered->reply->id}}));
}

TEST_F(control_client_test, replies_decide_success_by_what_can_be_read)
{
	struct reply_case {
		json data;
		bool succeeds;
	};
	// The status text does not decide: FAILED with a readable id and token is a success, while OK
	// with the number 5 as token, with no id, or with null in place of the object is a failure.
	const std::vector<reply_case> cases = {
		{{{"createPlaybackClient", {{"status", "FAILED"}, {"id", "c"}, {"token", "t"}}}}, true},
		{{{"createPlaybackClient", {{"status", "OK"}, {"id", "c"}, {"token", 5}}}}, false},
		{{{"createPlaybackClient", {{"status", "OK"}, {"token", "t"}}}}, false},
		{{{"createPlaybackClient", nullptr}}, false},
	};
	for (const reply_case &c : cases) {
		SCOPED_TRACE(c.data.dump());
		peer->script({{"service", "vesk"}, {"status", 200}, {"json", {{"data", c.data}}}});
		auto outcome = std::make_shared<playback_outcome<created>>();
		control->create_playback_client("zone-1", {}, "x", record(outcome), record_failure(outcome), QARN_FFL);
		finish(outcome);
		EXPECT_EQ(outcome->successes, c.succeeds ? 1 : 0);
		if (!c.succeeds) {
			EXPECT_EQ(ret_code(outcome->failure), FAIL_BAD_DATA);
			EXPECT_NE(ret_to_string(outcome->failure).find(
					  "Unable to deserialize response in acquire_playback_token"),
				  std::string::npos);
		} else {
			// A token that does not decode is passed on, marked not valid.
			EXPECT_FALSE(outcome->reply->token.valid);
		}
	}

	// The transfer reads nothing from its reply, so a data object with no fields still counts as
	// one success.
	peer->script({{"service", "vesk"}, {"status", 200}, {"json", {{"data", json::object()}}}});
	auto transferred = std::make_shared<playback_outcome<bool>>();
	control->transfer_playback("zone-1", "c", record_done(transferred), record_failure(transferred), QARN_FFL);
	finish(transferred);
	EXPECT_EQ(transferred->successes, 1);

	// Without the device's access token nothing reaches the service.
	app->find<fake_auth>()->token.reset();
	// The peer already holds the requests made above, so an unchanged count, not an empty list,
	// shows that nothing was sent.
	const size_t before = peer->requests("vesk").size();
	auto refused = std::make_shared<playback_outcome<bool>>();
	control->transfer_playback("zone-1", "c", record_done(refused), record_failure(refused), QARN_FFL);
	finish(refused);
	EXPECT_EQ(refused->failures, 1);
	EXPECT_EQ(peer->requests("vesk").size(), before);
}

TEST_F(control_client_test, endpoints_append_their_path_to_the_base_url_path)
{
	// The expected parts of the final URL. A port not given follows the scheme, 443 for https and
	// 80 for http, and is 0 without a scheme. The path is appended as plain text, so a base ending
	// in a slash gives //api/control. A query stays behind the lengthened path and a fragment is
	// dropped: /b?x=1#top gives /b/api/control with x=1.
	struct url_case {
		std::string base;
		std::string scheme;
		std::string host;
		int32_t port;
		std::string path;
		std::string query;
	};
	// Start arguments are taken as they stand, so the split itself shows.
	const std::vector<url_case> cases = {
		{"https://vesk.example", "https", "vesk.example", 443, "/api/control", ""},
		{"https://vesk.example:8080/base", "https", "vesk.example", 8080, "/base/api/control", ""},
		{"http://vesk.example", "http", "vesk.example", 80, "/api/control", ""},
		{"vesk.example/x", "", "vesk.example", 0, "/x/api/control", ""},
		{"https://vesk.example/", "https", "vesk.example", 443, "//api/control", ""},
		{"https://vesk.example?x=1", "https", "vesk.example", 443, "/api/control", "x=1"},
		{"https://vesk.example/b?x=1#top", "https", "vesk.example", 443, "/b/api/control", "x=1"},
		{"https://vesk.example/b#top", "https", "vesk.example", 443, "/b/api/control", ""},
	};
	for (const url_case &c : cases) {
		app->get_config().set_string(config_level::ARGUMENT, c.base, "vesk_host", nullptr);
		const http::url url = playback_service_url(app->get_config(), CONTROL_PATH);
		EXPECT_EQ(url.scheme, c.scheme) << c.base;
		EXPECT_EQ(url.host, c.host) << c.base;
		EXPECT_EQ(url.port, c.port) << c.base;
		EXPECT_EQ(url.path, c.path) << c.base;
		EXPECT_EQ(url.query, c.query) << c.base;
	}

	// Set at run time, only an https host name is taken; the built-in URL
	// stands in for anything else.
	app->get_config().set_string(config_level::ARGUMENT, "", "vesk_host", nullptr);
	for (const char *refused : {"http://vesk.example", "https://user:pw@vesk.example", "ftp://x"}) {
		app->get_config().set_string(config_level::RUNTIME, refused, "vesk_host", nullptr);
		EXPECT_EQ(playback_service_url(app->get_config(), PLAYBACK_PATH).host, "vesk.production.invalid")
			<< refused;
	}
}

TEST(client_info, device_types_map_exactly_and_others_warn)
{
	struct type_case {
		const char *device_type;
		qarn_client_type type;
		bool warns;
	};
	// Matching is case-sensitive: "embedded" is known, but "Embedded" warns and falls back to
	// Desktop. "other" gives Desktop too, yet it is a known name and stays silent.
	const std::vector<type_case> cases = {
		{"screen", qarn_client_type::Desktop, false},  {"desktop", qarn_client_type::Desktop, false},
		{"other", qarn_client_type::Desktop, false},   {"embedded", qarn_client_type::Embedded, false},
		{"mobile", qarn_client_type::Mobile, false},   {"Embedded", qarn_client_type::Desktop, true},
		{"tv", qarn_client_type::Desktop, true},       {"", qarn_client_type::Desktop, true},
	};
	for (const type_case &c : cases) {
		// A fresh log for each case keeps one type's warning out of the next one's count.
		captured_log log;
		EXPECT_EQ(qarn_client_type_from_device_type(c.device_type), c.type) << c.device_type;
		const std::vector<std::string> warnings = log.texts(LOG_CORVO, log_severity::WARN);
		EXPECT_EQ(warnings.size(), c.warns ? 1U : 0U) << c.device_type;
		if (c.warns && !warnings.empty()) {
			EXPECT_EQ(warnings[0], "Unknown device type '" + std::string(c.device_type) +
						       "', falling back to default client type");
		}
	}
	// The cast value 7 is written as "Debug"; it does not throw.
	EXPECT_EQ(json(static_cast<qarn_client_type>(7)), "Debug");
	EXPECT_EQ(json(qarn_client_type::Web), "Web");
}

TEST(playback_documents, control_documents_are_sent_character_for_character)
{
	// The sizes count whitespace, so reindenting a document fails here even though its GraphQL
	// meaning is unchanged.
	EXPECT_EQ(playback_documents::get().create_playback_client.size(), 281U);
	EXPECT_EQ(playback_documents::get().transfer_playback.size(), 179U);
	EXPECT_TRUE(playback_documents::get().transfer_playback.ends_with("}\n  "));
}

} // namespace
} // namespace qarn::test
