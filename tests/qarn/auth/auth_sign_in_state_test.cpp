// Where the sign-in stands, as a track download that lacks the access
// token reads it from its own thread: awaited from the start and while an
// attempt is under way, failed once one ended without a token (refused,
// no connection, an unusable reply), signed in once one brought it, and
// awaited again when a refused token leaves a sign-in due.

#include "tests/qarn/auth/auth_fixture.h"

namespace qarn {
namespace {

using json = nlohmann::json;
using test::SEC;

class AuthSignInStateTest : public test::auth_fixture {
protected:
	// A sign-in whose reply the auth host holds back a while: the state
	// while it is under way, then its result.
	ret_t slow_sign_in(sign_in_state &during)
	{
		backend->script({{"service", "auth"}, {"path", "/auth"}, {"delay_ms", 300}});
		std::shared_ptr<qarn_task> signin = task(qarn_auth::AUTHENTICATE_TASK);
		EXPECT_FALSE(tm->execute_task(*signin, clock.wall));
		EXPECT_TRUE(signin->is_running());
		during = module->get_sign_in_state();
		EXPECT_TRUE(run_until([&] { return !signin->is_running(); }));
		return signin->last_result;
	}
};

TEST_F(AuthSignInStateTest, TheStateFollowsEachAttempt)
{
	start();
	// The first sign-in is due.
	EXPECT_EQ(module->get_sign_in_state(), sign_in_state::awaited);
	sign_in_state during = sign_in_state::unknown;
	ASSERT_FALSE(slow_sign_in(during));
	EXPECT_EQ(during, sign_in_state::awaited);
	EXPECT_EQ(module->get_sign_in_state(), sign_in_state::signed_in);

	struct failure {
		json rule;
	};
	const failure cases[] = {
		{{{"status", 401}}},
		{{{"status", 403}}},
		{{{"status", 426}}},
		{{{"status", 503}}},
		{{{"drop", true}}},
		{{{"status", 404}}},
		{{{"status", 200}, {"json", {{"token", ""}, {"keys", nullptr}, {"principal", "p"}}}}},
	};
	for (const failure &c : cases) {
		SCOPED_TRACE(c.rule.dump());
		ASSERT_FALSE(sign_in());
		EXPECT_EQ(module->get_sign_in_state(), sign_in_state::signed_in);
		json rule = c.rule;
		rule["service"] = "auth";
		rule["path"] = "/auth";
		backend->script(rule);
		ASSERT_TRUE(sign_in());
		// Its retry is due, yet no token comes before it.
		EXPECT_EQ(module->get_sign_in_state(), sign_in_state::failed);
		// The retry under way is awaited again.
		ret_t retried = slow_sign_in(during);
		EXPECT_EQ(during, sign_in_state::awaited);
		EXPECT_FALSE(retried) << ret_to_string(retried);
	}

	// A request refused with the token withholds it: the sign-in it asks
	// for is due.
	ASSERT_EQ(refused_zone_request(), 401);
	ASSERT_EQ(module->get_qarn_access_token(), std::nullopt);
	EXPECT_EQ(module->get_sign_in_state(), sign_in_state::awaited);
}

// Without credentials (no pairing token) no sign-in can bring a token:
// failed at once, nothing sent.
TEST_F(AuthSignInStateTest, WithoutCredentialsTheSignInHasFailed)
{
	start([](qarn_config &config) { config.set_string(config_level::ARGUMENT, "", "vendor_secret", nullptr); });
	ASSERT_TRUE(sign_in());
	EXPECT_EQ(module->get_sign_in_state(), sign_in_state::failed);
}

} // namespace
} // namespace qarn
