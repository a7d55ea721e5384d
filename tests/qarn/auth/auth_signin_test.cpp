// The sign-in against the loopback back end's auth host: what the device
// sends, the token it keeps and when it renews it, and what each refusal or
// failure makes it do next, on the test's task clock.

#include "proto-util/delimited.h"
#include "qarn/log/json_log.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/session_file.h"
#include "tests/qarn/auth/auth_fixture.h"
#include "tests/support/log_search.h"
#include "tests/support/protoc_decode.h"

#include <fstream>

namespace qarn {
namespace {

using json = nlohmann::json;
using test::SEC;

class AuthSignInTest : public test::auth_fixture {};

TEST_F(AuthSignInTest, TheDeviceSignsInWithItsCredentialsAndNoBearer)
{
	start();
	ASSERT_FALSE(sign_in());

	const std::vector<test::backend_request> sent = auth_requests("/auth");
	ASSERT_EQ(sent.size(), 1u);
	const test::backend_request &r = sent[0];
	EXPECT_TRUE(r.problems.empty()) << r.problems[0];
	EXPECT_EQ(r.method, "POST");
	EXPECT_EQ(r.header("authorization"), "");
	EXPECT_EQ(r.header("x-tesselmark-player-version"),
		  app->get_config().get_string("corvo_version", "version", nullptr));
	EXPECT_EQ(r.header("x-api-version"), "11");
	EXPECT_EQ(r.header("content-type"), "application/json");
	EXPECT_EQ(json::parse(r.body),
		  (json{{"grant_type", "hardware_vendor_device"}, {"username", test::DEVICE}, {"password", test::SECRET}}));

	const qarn_jwt_token token = module->get_access_token();
	EXPECT_TRUE(token.valid);
	EXPECT_EQ(token.subject, test::DEVICE);
	ASSERT_EQ(records->replies.size(), 1u);
	EXPECT_EQ(records->replies[0]["keys"]["SoundZone"], test::ZONE);
	EXPECT_EQ(records->replies[0]["principal"], test::DEVICE);
	EXPECT_EQ(module->get_auth_successful(), AUTH_SUCCESSFUL_DEVICE);
	EXPECT_TRUE(module->is_paired());
	EXPECT_TRUE(module->is_auth_finished());
	ASSERT_EQ(fired(L_AUTH_SUCCESS).size(), 1u);
	EXPECT_EQ(fired(L_AUTH_SUCCESS)[0].get_data<int32_t>(), REASON_SUCCESSFUL);
	EXPECT_EQ(fired(AUTHENTICATION_DONE).size(), 1u);
	// The fresh module's first sign-in wipes first, then keeps the token.
	EXPECT_EQ(fired(QARN_ACCESS_TOKEN_UPDATED).size(), 2u);
	EXPECT_TRUE(run_until([&] { return zone_polls == 1; })) << "the zone is polled after a sign-in";
}

TEST_F(AuthSignInTest, TheNextSignInComesTwoHoursBeforeTheTokenExpires)
{
	start();
	// The first sign-in of a fresh device wipes its empty state, whose new
	// sign-in a minute later stands.
	ASSERT_FALSE(sign_in());
	EXPECT_EQ(next_run_in(qarn_auth::AUTHENTICATE_TASK), 60 * SEC);
	const std::pair<int64_t, duration_ns> cases[] = {
		{10 * 3600, 6 * 3600 * SEC},
		{3 * 3600, 3600 * SEC},
		{2 * 3600 + 30, 60 * SEC},
		{3600, 60 * SEC},
	};
	for (const auto &[lifetime, next] : cases) {
		SCOPED_TRACE(lifetime);
		backend->update({{"identity", {{"token_lifetime_secs", lifetime}}}});
		clock.wall = qarn_now();
		ASSERT_FALSE(sign_in());
		EXPECT_NEAR(static_cast<double>(next_run_in(qarn_auth::AUTHENTICATE_TASK)), static_cast<double>(next),
			    5.0 * SEC);
	}
}

TEST_F(AuthSignInTest, EachRefusalOrFailureHasItsRetryDelay)
{
	struct refusal {
		json rule;
		const char *message;
		duration_ns retry;
		bool wiped;
	};
	const refusal cases[] = {
		{{{"status", 401}}, "Unauthorized? Retrying in 120.00 seconds.", 120 * SEC, true},
		{{{"status", 403}}, "403 FORBIDDEN - STOPPING ALL MUSIC (2) - retrying in 30.00 seconds", 30 * SEC, true},
		{{{"status", 406}},
		 "406 - NOT A BUSINESS ACCOUNT SO NO SOUNDZONE - STOPPING ALL MUSIC (3) - retrying in 30.00 seconds",
		 30 * SEC, true},
		{{{"status", 426}}, "Deprecated old player - retrying in 21600.00 seconds.", 21600 * SEC, true},
		{{{"status", 503}}, "Bad connection - retrying in 40.00 seconds.", 40 * SEC, false},
		{{{"status", 429}}, "Bad connection - retrying in 40.00 seconds.", 40 * SEC, false},
		{{{"drop", true}}, "Bad connection - retrying in 40.00 seconds.", 40 * SEC, false},
		{{{"status", 404}}, "Bad response or response code - retrying in 30.00 seconds.", 30 * SEC, false},
		{{{"status", 200}, {"json", {{"token", ""}, {"keys", nullptr}, {"principal", "p"}}}},
		 "Bad response or response code - retrying in 30.00 seconds.", 30 * SEC, true},
		{{{"status", 200}, {"json", {{"token", "x"}, {"principal", "p"}}}},
		 "Bad response or response code - retrying in 30.00 seconds.", 30 * SEC, true},
	};
	start();
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.rule.dump());
		ASSERT_FALSE(sign_in());
		events.clear();
		json rule = c.rule;
		rule["service"] = "auth";
		rule["path"] = "/auth";
		backend->script(rule);
		ret_t result = sign_in();
		ASSERT_TRUE(result);
		EXPECT_EQ(result->get_message(), c.message);
		EXPECT_EQ(ret_code(result), FAIL_AUTH);
		EXPECT_EQ(next_run_in(qarn_auth::AUTHENTICATE_TASK), c.retry);
		EXPECT_EQ(fired(L_AUTH_FAILED).size(), c.wiped ? 1u : 0u);
		EXPECT_EQ(module->get_qarn_access_token().has_value(), !c.wiped);
		EXPECT_TRUE(fired(AUTHENTICATION_DONE).empty());
	}
}

// A reply of a code the sign-in does not expect may still carry tokens, and
// be of any size: neither its records nor its result show them, nor grow
// with it.
TEST_F(AuthSignInTest, AnOddReplyShowsNoTokenAndStaysShort)
{
	const std::string access = "Tq7Ws-odd-reply-access-token-5c2d";
	const std::string refresh = "Rf3Km-odd-reply-refresh-token-9e4a";
	const json reply = {{"token", access},
			    {"access_token", access},
			    {"refresh_token", refresh},
			    {"message", std::string(1 << 20, 'x')}};
	start();
	ASSERT_FALSE(sign_in());
	for (const int status : {300, 418, 500}) {
		SCOPED_TRACE(status);
		backend->script({{"service", "auth"}, {"path", "/auth"}, {"status", status}, {"json", reply}});
		logs.clear();
		const ret_t result = sign_in();
		ASSERT_TRUE(result);
		const std::string shown = ret_to_string(result);
		EXPECT_LT(shown.size(), 2 * LOG_TEXT_MAX_BYTES);
		for (const std::string &token : {access, refresh})
			EXPECT_EQ(shown.find(token), std::string::npos) << shown.substr(0, 200);
		for (const test::captured_log::record &record : logs.records()) {
			EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
			for (const std::string &token : {access, refresh})
				EXPECT_EQ(record.text.find(token), std::string::npos) << record.text.substr(0, 200);
		}
	}
}

// A refusal withholds the held token only when the refused request carried
// it. The sign-in and the pairing go without it: their refusals are theirs
// to handle, and neither withholds the token nor hides a later refusal of
// a request that did carry it.
TEST_F(AuthSignInTest, OnlyARefusalOfARequestThatCarriedTheTokenWithholdsIt)
{
	start();
	install_host_store();
	ASSERT_FALSE(sign_in());
	backend->script({{"service", "auth"}, {"path", "/auth"}, {"status", 401}});
	ASSERT_TRUE(sign_in());
	ASSERT_FALSE(sign_in());
	const std::optional<std::string> held = module->get_qarn_access_token();
	ASSERT_TRUE(held.has_value());

	// A pairing code the back end refuses costs the pairing only.
	backend->script({{"service", "auth"}, {"path", "/devices/pair"}, {"status", 401}});
	ASSERT_FALSE(module->soft_pair_device(test::CODE));
	EXPECT_TRUE(sign_in());
	drain();
	EXPECT_EQ(module->get_qarn_access_token(), held) << "the pairing's refusal kept the token";

	// A zone request refused with the token is the token's refusal.
	EXPECT_EQ(refused_zone_request(), 401);
	EXPECT_EQ(module->get_qarn_access_token(), std::nullopt);
	EXPECT_LE(next_run_in(qarn_auth::AUTHENTICATE_TASK), 120 * SEC);
}

TEST_F(AuthSignInTest, AnOldPlayerIsMarkedUnsupportedAndKeepsItsPairing)
{
	start();
	ASSERT_FALSE(sign_in());
	backend->script({{"service", "auth"}, {"path", "/auth"}, {"status", 426}});
	ASSERT_TRUE(sign_in());
	EXPECT_TRUE(module->is_unsupported());
	ASSERT_EQ(fired(UNSUPPORT_UPDATED).size(), 1u);
	ASSERT_FALSE(sign_in());
	EXPECT_FALSE(module->is_unsupported());
}

TEST_F(AuthSignInTest, WithoutAPairingTokenNothingIsSent)
{
	start([](qarn_config &config) { config.set_string(config_level::ARGUMENT, "", "vendor_secret", nullptr); });
	EXPECT_EQ(module->get_auth_type(), auth_type::soft_paired_device);
	ret_t result = sign_in();
	ASSERT_TRUE(result);
	EXPECT_EQ(result->get_message(), "NO CREDENTIALS (6) - retrying in 30.00 seconds");
	EXPECT_EQ(next_run_in(qarn_auth::AUTHENTICATE_TASK), 30 * SEC);
	EXPECT_TRUE(auth_requests("/auth").empty());
}

TEST_F(AuthSignInTest, A401ForgetsThePairingTokenWhereTheHostKeepsIt)
{
	start([](qarn_config &config) { config.set_string(config_level::ARGUMENT, "", "vendor_secret", nullptr); });
	install_host_store("Pw3Xn-a-pairing-token-the-back-end-forgot");
	ret_t result = sign_in();
	ASSERT_TRUE(result);
	EXPECT_EQ(result->get_message(),
		  "Got 401 unauthorized, so clearing the soft pair token, and calling auth again in 120.00 seconds");
	EXPECT_EQ(next_run_in(qarn_auth::AUTHENTICATE_TASK), 120 * SEC);
	ASSERT_FALSE(stored.empty());
	EXPECT_EQ(stored.back(), "");
	const std::vector<test::backend_request> sent = auth_requests("/auth");
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(json::parse(sent[0].body)["grant_type"], "soft_paired_device");
	EXPECT_EQ(json::parse(sent[0].body)["password"], "");
}

TEST_F(AuthSignInTest, ANewSecretAtTheNextStartWipesTheOldZoneFirst)
{
	start();
	ASSERT_FALSE(sign_in());
	const uint32_t signed_in_hash = module->get_cred_hash();
	quit_and_shut_down(*app);
	app.reset();

	backend->update({{"identity",
			  {{"devices", {{test::DEVICE, {{"secret", "Nq5Tv-second-vendor-secret"}, {"zone", test::ZONE}}}}}}}});
	start([](qarn_config &config) {
		config.set_string(config_level::ARGUMENT, "Nq5Tv-second-vendor-secret", "vendor_secret", nullptr);
	});
	EXPECT_EQ(module->get_cred_hash(), signed_in_hash) << "the start-up save keeps the hash of the last sign-in";
	EXPECT_TRUE(module->is_paired());
	ASSERT_FALSE(sign_in());
	EXPECT_NE(module->get_cred_hash(), signed_in_hash);
	EXPECT_EQ(test::count_containing(logs, "Suspicious: authentication method has changed to DEVICE_ID"), 1u);
	EXPECT_EQ(records->resets, 1);
}

TEST_F(AuthSignInTest, AFactoryDeviceHasNoPairingTokenToUpgrade)
{
	start();
	ASSERT_FALSE(run_task(qarn_auth::UPGRADE_TOKEN_TASK));
	EXPECT_TRUE(backend->requests("auth").empty());
	EXPECT_FALSE(module->has_soft_pair_token());
}

TEST_F(AuthSignInTest, TheSessionFileHoldsTheRecordInItsSchema)
{
	start();
	ASSERT_FALSE(sign_in());
	ASSERT_FALSE(app->save(nullptr));
	std::ifstream in(session_path(), std::ios::binary);
	module_data_root root;
	config_data config;
	ASSERT_FALSE(qarn_deserialize_to(root, in));
	ASSERT_FALSE(qarn_deserialize_to(config, in));
	std::string bytes;
	for (int32_t i = 0; i < root.module_count(); ++i) {
		module_data_entry entry;
		ASSERT_FALSE(qarn_deserialize_to(entry, in));
		if (entry.module_name() == "auth")
			bytes = entry.data().value();
	}
	ASSERT_FALSE(bytes.empty());
	const std::string text = test::protoc_decode("qarn.auth_module_data", bytes);
	EXPECT_NE(text.find("cred_hash: " + std::to_string(module->get_cred_hash())), std::string::npos) << text;
	EXPECT_NE(text.find("is_paired: true"), std::string::npos) << text;
	EXPECT_NE(text.find("auth_successful: 1"), std::string::npos) << text;
	EXPECT_NE(text.find("last_server_time {"), std::string::npos) << text;
	EXPECT_EQ(text.find(test::SECRET), std::string::npos);
}

} // namespace
} // namespace qarn
