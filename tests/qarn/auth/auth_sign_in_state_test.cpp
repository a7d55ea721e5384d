// Where the sign-in stands, as a track download that lacks the access
// token reads it from its own thread: awaited from the start, while an
// attempt is under way and while the retry of one that got no answer on
// the credentials is due (no connection, a server error, an unusable
// reply), failed once the back end refused the device, signed in once one
// brought the token, and awaited again when a refused token leaves a
// sign-in due.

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
		// Where the sign-in stands until its retry.
		sign_in_state after;
	};
	const failure cases[] = {
		{{{"status", 401}}, sign_in_state::failed},
		{{{"status", 403}}, sign_in_state::failed},
		{{{"status", 426}}, sign_in_state::failed},
		{{{"status", 503}}, sign_in_state::awaited},
		{{{"drop", true}}, sign_in_state::awaited},
		{{{"status", 404}}, sign_in_state::awaited},
		{{{"status", 200}, {"json", {{"token", ""}, {"keys", nullptr}, {"principal", "p"}}}}, sign_in_state::awaited},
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
		// Its retry is due: a refusal brings no token before it, the rest
		// may.
		EXPECT_EQ(module->get_sign_in_state(), c.after);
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
