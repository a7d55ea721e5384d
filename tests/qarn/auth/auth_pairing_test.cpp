// Pairing by code, unpairing and the upgrade of a legacy pairing token,
// against the loopback back end's auth host, with the host's store of the
// pairing token beside the module.

#include "tests/qarn/auth/auth_fixture.h"
#include "tests/support/log_search.h"

namespace qarn {
namespace {

using json = nlohmann::json;
using test::SEC;

// With the vendor secret set to empty, the pairing token in the host's store is what the module
// signs in with. A test asks for a pairing through pair(), which drives the sign-in task, and then
// compares the back end's requests, the stored tokens and the events.
class AuthPairingTest : public test::auth_fixture {
protected:
	void SetUp() override
	{
		auth_fixture::SetUp();
		start([](qarn_config &config) { config.set_string(config_level::ARGUMENT, "", "vendor_secret", nullptr); });
		// Has to follow start(), which sets the module that the callbacks are registered on.
		install_host_store();
	}

	// Pairs with the code (unpairs with none) and lets the sign-in task run
	// that it brings forward, and any run that follows at once (the first
	// request of a test flips the online estimate, which asks for one); the
	// result of the run that paired.
	ret_t pair(const std::string &code)
	{
		std::shared_ptr<qarn_task> signin = task(qarn_auth::AUTHENTICATE_TASK);
		// The index that the next result will get. Later runs append behind it, so
		// signin_results[before] stays the run that paired.
		const size_t before = signin_results.size();
		if (ret_t r = module->soft_pair_device(code))
			return r;
		// All three conditions are needed. soft_pair_device() leaves next_run 100 ms ahead, which
		// alone would pass the 50 ms test before anything ran, so a new result is required first.
		// The 50 ms test then keeps waiting when a finished run is to be followed by another at
		// once.
		EXPECT_TRUE(run_until([&] {
			return signin_results.size() > before && !signin->is_running() &&
			       signin->next_run > clock.steady + 50 * NS_PER_MS;
		}));
		// EXPECT_TRUE does not end the function, so after a timeout the index could lie past the
		// end; an error is returned instead.
		return signin_results.size() > before ? signin_results[before] : QARN_RET(FAIL, "the task never ran");
	}
};

TEST_F(AuthPairingTest, ACodeIsNormalisedAndTheLastOneWins)
{
	// A separator is dropped only between two groups of three characters, so "AB-CDEF" and
	// "ABC-DEFG" stay as given. The second literal is split because D, E and F are hex digits and
	// would otherwise be read as part of the \x93 escape.
	const std::pair<std::string, std::string> cases[] = {
		{"ABC-DEF", "ABCDEF"},
		{"ABC\xE2\x80\x93" "DEF", "ABCDEF"},
		{"AB-CDEF", "AB-CDEF"},
		{"ABC-DEFG", "ABC-DEFG"},
		{"ABCDEF", "ABCDEF"},
	};
	for (const auto &[given, kept] : cases) {
		SCOPED_TRACE(given);
		ASSERT_FALSE(module->soft_pair_device(given));
		EXPECT_EQ(module->get_pending_soft_pair(), SOFT_PAIR_PAIR);
		EXPECT_EQ(module->get_soft_pair_code(), kept);
		// Each code moves the task to 100 ms from now, not further out with every call.
		EXPECT_EQ(next_run_in(qarn_auth::AUTHENTICATE_TASK), 100 * NS_PER_MS);
	}
	// An overlong code returns an error and leaves the pairing above pending; only the empty code
	// below turns it into an unpairing.
	EXPECT_TRUE(module->soft_pair_device(std::string(256, 'A'))) << "an overlong code is no unpairing";
	EXPECT_EQ(module->get_pending_soft_pair(), SOFT_PAIR_PAIR);
	ASSERT_FALSE(module->soft_pair_device(""));
	EXPECT_EQ(module->get_pending_soft_pair(), SOFT_PAIR_UNPAIR);
	EXPECT_EQ(module->get_soft_pair_code(), "");
}

TEST_F(AuthPairingTest, APairingStoresTheTokenAndSignsInWithIt)
{
	// Raised beforehand so that the pairing has an error to resolve, which is checked below.
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_UNPAIRED_FROM_DEVICE, "unpaired"));
	ASSERT_FALSE(pair("ABC-DEF"));

	const std::vector<test::backend_request> paired = auth_requests("/devices/pair");
	ASSERT_EQ(paired.size(), 1u);
	EXPECT_TRUE(paired[0].problems.empty());
	EXPECT_EQ(paired[0].header("authorization"), "");
	const json body = json::parse(paired[0].body);
	EXPECT_EQ(body["code"], test::CODE);
	EXPECT_EQ(body["product_limitation"], json::array());
	EXPECT_EQ(body["device_type"], "shop-box") << "the zone adds the device's description";

	ASSERT_EQ(stored.size(), 1u);
	// This code's entry in identity_world() has no token of its own, unlike the legacy code's.
	EXPECT_TRUE(qarn_jwt_token(stored[0]).valid);
	EXPECT_EQ(fired(L_SOFT_PAIRED).size(), 1u);
	EXPECT_TRUE(error(DEVICE_ERROR_UNPAIRED_FROM_DEVICE).resolved);

	const std::vector<test::backend_request> signed_in = auth_requests("/auth");
	ASSERT_FALSE(signed_in.empty()) << "the sign-in runs in the same task run";
	EXPECT_EQ(json::parse(signed_in[0].body),
		  (json{{"grant_type", "soft_paired_device"}, {"username", stored[0]}, {"password", ""}}));
	EXPECT_TRUE(module->is_paired());
	EXPECT_TRUE(module->has_soft_pair_token());
	// The zone comes from the sign-in's reply: recording_zone starts with an empty id and takes
	// zone-2 from it.
	EXPECT_EQ(zone->get_soundzone_id(), test::PAIRED_ZONE);
	EXPECT_EQ(module->get_pending_soft_pair(), SOFT_PAIR_NONE);
	EXPECT_FALSE(fired(AUTHENTICATION_DONE).empty());
	EXPECT_FALSE(fired(L_AUTH_SUCCESS).empty());
}

TEST_F(AuthPairingTest, AnUnknownCodeFailsThePairingAndLeavesThePairedStateAlone)
{
	module->set_paired(true);
	// The code is not in identity_world(), so the back end answers 404, which reaches both the
	// message and the event's payload.
	ret_t refused = pair("XYZ-123");
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->get_message(), "Failed to pair device! retcode=404");
	ASSERT_EQ(fired(L_SOFT_PAIR_FAILED).size(), 1u);
	EXPECT_EQ(fired(L_SOFT_PAIR_FAILED)[0].get_data<int32_t>(), 404);
	EXPECT_EQ(module->get_pending_soft_pair(), SOFT_PAIR_NONE);
	EXPECT_TRUE(module->is_paired());
	EXPECT_TRUE(stored.empty());

	// A reply with status 200 but an empty object is still a failed pairing. There is no failing
	// status to report here, so the event comes without one.
	backend->script({{"service", "auth"}, {"path", "/devices/pair"}, {"status", 200}, {"json", json::object()}});
	refused = pair(test::CODE);
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->get_message(), "Soft pair must have failed, got no valid reply!");
	ASSERT_EQ(fired(L_SOFT_PAIR_FAILED).size(), 2u);
	EXPECT_EQ(fired(L_SOFT_PAIR_FAILED)[1].data.index(), 0u) << "no payload";
}

TEST_F(AuthPairingTest, WithoutTheHostStoreThePairingWaits)
{
	// Takes away the callbacks that SetUp installed. The pairing must stay pending and no request
	// may go out, as a token could not be stored.
	module->set_soft_pair_callbacks({}, {});
	ret_t refused = pair(test::CODE);
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->get_message(), "Soft pair callbacks not registered - cannot pair");
	EXPECT_EQ(module->get_pending_soft_pair(), SOFT_PAIR_PAIR);
	EXPECT_FALSE(module->has_soft_pair_token());
	EXPECT_TRUE(auth_requests("/devices/pair").empty());
}

TEST_F(AuthPairingTest, UnpairingOfflineStillForgetsTheZone)
{
	ASSERT_FALSE(pair(test::CODE));
	// Read after the pairing, so that only resets caused by the unpairing count.
	const int resets = records->resets;
	// The connection is dropped on the DELETE, so the back end gives no answer; the local side of
	// the unpairing must be complete all the same.
	backend->script({{"service", "auth"}, {"method", "DELETE"}, {"drop", true}});
	events.clear();
	const size_t runs = signin_results.size();
	ASSERT_FALSE(pair(""));

	const std::vector<test::backend_request> deleted = auth_requests("/sound_zones/zone-2/device");
	ASSERT_EQ(deleted.size(), 1u);
	// A search that may only match at position 0, which makes it a test for the prefix.
	EXPECT_EQ(deleted[0].header("authorization").rfind("Bearer ", 0), 0u);
	EXPECT_EQ(test::count_containing(logs, "Failed to unpair soundzone: "), 1u);
	EXPECT_EQ(stored.back(), "") << "the host forgets the token";
	EXPECT_FALSE(module->has_soft_pair_token());
	EXPECT_FALSE(module->is_paired());
	EXPECT_FALSE(module->get_qarn_access_token());
	EXPECT_GT(records->resets, resets);
	EXPECT_FALSE(error(DEVICE_ERROR_UNPAIRED_FROM_DEVICE).resolved);
	EXPECT_EQ(error(DEVICE_ERROR_UNPAIRED_FROM_DEVICE).info, "unpaired");
	EXPECT_EQ(fired(L_SOFT_UNPAIRED).size(), 1u);
	EXPECT_EQ(module->get_pending_soft_pair(), SOFT_PAIR_NONE);
	// A sign-in follows at once, which finds no token to sign in with.
	ASSERT_EQ(signin_results.size(), runs + 2);
	ASSERT_TRUE(signin_results.back());
	EXPECT_EQ(signin_results.back()->get_message(), "NO CREDENTIALS (6) - retrying in 30.00 seconds");
}

TEST_F(AuthPairingTest, UnpairingReachesTheBackEndWhichForgetsThePairing)
{
	ASSERT_FALSE(pair(test::CODE));
	const std::string token = stored.back();
	ASSERT_FALSE(pair(""));
	EXPECT_EQ(auth_requests("/sound_zones/zone-2/device").at(0).status, 200);

	// The old token no longer signs in.
	host_token = token;
	ret_t refused = sign_in();
	ASSERT_TRUE(refused);
	EXPECT_EQ(auth_requests("/auth").back().status, 401);
	// The refused token is also erased from the host's store.
	EXPECT_EQ(stored.back(), "");
}

TEST_F(AuthPairingTest, ALegacyTokenIsUpgradedToAJwt)
{
	ASSERT_FALSE(pair(test::LEGACY_CODE));
	ASSERT_EQ(stored.back(), test::LEGACY_TOKEN);
	EXPECT_TRUE(module->is_paired()) << "a legacy token signs in all the same";
	EXPECT_GT(test::count_containing(logs, "Logging in to qarn by legacy soft paired token"), 0u);

	ASSERT_FALSE(run_task(qarn_auth::UPGRADE_TOKEN_TASK));
	const std::vector<test::backend_request> upgraded = auth_requests("/devices/pair/upgrade");
	ASSERT_EQ(upgraded.size(), 1u);
	EXPECT_EQ(upgraded[0].method, "GET");
	EXPECT_TRUE(upgraded[0].problems.empty());
	// The upgrade is authorised with the access token of the sign-in, not with the legacy pairing
	// token.
	EXPECT_EQ(upgraded[0].header("authorization"), "Bearer " + *module->get_qarn_access_token());
	EXPECT_EQ(upgraded[0].header("accept-encoding").find("gzip"), std::string::npos);
	const std::string token = stored.back();
	EXPECT_TRUE(qarn_jwt_token(token).valid);

	// The sign-in with the new token follows at once.
	const size_t runs = signin_results.size();
	// Runs until the sign-in that the upgrade asked for has added its result, so the last /auth
	// request below is the one with the new token.
	EXPECT_TRUE(run_until([&] { return signin_results.size() > runs; }));
	EXPECT_EQ(json::parse(auth_requests("/auth").back().body)["username"], token);
	EXPECT_FALSE(signin_results.back());
	// A second run succeeds without a request: the count of upgrade requests stays at 1.
	ASSERT_FALSE(run_task(qarn_auth::UPGRADE_TOKEN_TASK)) << "a JWT is kept";
	EXPECT_EQ(auth_requests("/devices/pair/upgrade").size(), 1u);
}

TEST_F(AuthPairingTest, AnUpgradeThatGivesNoJwtKeepsTheOldToken)
{
	ASSERT_FALSE(pair(test::LEGACY_CODE));
	// The reply is well formed and has status 200; only its token is no JWT, so the check of the
	// token itself must refuse it.
	backend->script({{"service", "auth"},
			 {"path", "/devices/pair/upgrade"},
			 {"status", 200},
			 {"json", {{"token", "still-no-jwt"}, {"keys", nullptr}, {"principal", "p"}}}});
	ret_t refused = run_task(qarn_auth::UPGRADE_TOKEN_TASK);
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->get_message(), "New soft pair token is a invalid jwt token");
	EXPECT_EQ(host_token, test::LEGACY_TOKEN);
	EXPECT_FALSE(error(DEVICE_ERROR_UPGRADE_TOKEN).resolved);
	// The next try is a full week away, 604800 s.
	EXPECT_EQ(next_run_in(qarn_auth::UPGRADE_TOKEN_TASK), 7 * 24 * 3600 * SEC);
}

} // namespace
} // namespace qarn
