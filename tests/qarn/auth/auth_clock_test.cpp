// The back end's clock: the offset its replies' x-utc-time gives, which the
// player's wall clock follows on a jump, and the clock check that raises
// DEVICE_ERROR_CLOCK_WRONG.

#include "tests/qarn/auth/auth_fixture.h"
#include "tests/support/log_search.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qarn {
namespace {

using test::SEC;

// The offset reaches the module by two routes: sign_in_with_skew sends it through a reply and so
// allows a second of tolerance, while the later tests call the setters directly and compare exact
// values.
class AuthClockTest : public test::auth_fixture {
protected:
	void SetUp() override
	{
		auth_fixture::SetUp();
		start();
	}

	// Signs in against a back end whose clock is skew seconds ahead.
	void sign_in_with_skew(double skew)
	{
		// A failed ASSERT here ends only this helper, and the test that called it runs on.
		backend->update({{"identity", {{"clock_skew_secs", skew}}}});
		ASSERT_FALSE(sign_in());
	}
};

TEST_F(AuthClockTest, TheWallClockFollowsTheBackEndOnlyOnAJump)
{
	sign_in_with_skew(20);
	EXPECT_NEAR(to_seconds(get_clock_offset()), 20, 1);
	EXPECT_NEAR(to_seconds(module->get_server_time_offset()), 20, 1);
	EXPECT_GT(module->get_last_server_time(), 0);

	// 30 against the clock's 20 is a step of 10 s: the stored offset moves, the wall clock does
	// not.
	sign_in_with_skew(30);
	EXPECT_NEAR(to_seconds(module->get_server_time_offset()), 30, 1);
	EXPECT_NEAR(to_seconds(get_clock_offset()), 20, 1) << "10 s is no jump";

	sign_in_with_skew(1000);
	EXPECT_NEAR(to_seconds(get_clock_offset()), 1000, 1);
	ret_t wrong = run_task(qarn_auth::CHECK_CLOCK_TASK);
	ASSERT_TRUE(wrong);
	EXPECT_EQ(wrong->get_message().rfind("Clock is way off server time: ", 0), 0u);
	const qarn_error_t raised = error(DEVICE_ERROR_CLOCK_WRONG);
	EXPECT_FALSE(raised.resolved);
	// 1000 s is 16 min 40 s, so the prefix without its seconds holds even if the measured offset
	// is a second out.
	EXPECT_EQ(raised.info.rfind("Server-time / Local-time offset: PT16M", 0), 0u) << raised.info;

	// Falling from 1000 to 0 is a jump too, and the next check that passes resolves the error
	// raised above.
	sign_in_with_skew(0);
	ASSERT_FALSE(run_task(qarn_auth::CHECK_CLOCK_TASK));
	EXPECT_TRUE(error(DEVICE_ERROR_CLOCK_WRONG).resolved);
}

// A time no clock holds is ignored before it is converted, as one before the
// player's epoch is: nanoseconds cannot hold it at all.
TEST_F(AuthClockTest, AServerTimeBeyondAnyClockIsIgnored)
{
	// A signed 64-bit count of nanoseconds ends near 9.2e9 seconds, so even 1e12 seconds, or 1e21
	// ns, is far outside it. Both signs are tried because either end can be overrun.
	for (double skew : {1e300, -1e300, 1e12}) {
		SCOPED_TRACE(skew);
		test::captured_log log;
		// The tokens carry the same times, so the sign-in itself may fail:
		// its reply's header is read all the same.
		backend->update({{"identity", {{"clock_skew_secs", skew}}}});
		(void)sign_in();
		// Zero is the state before any server time was taken, so the value was dropped and not
		// clamped to some limit.
		EXPECT_EQ(module->get_server_time_offset(), 0);
		EXPECT_EQ(module->get_last_server_time(), 0);
		const std::vector<std::string> warnings = log.texts(LOG_REQUEST, log_severity::WARN);
		EXPECT_TRUE(std::ranges::any_of(warnings, [](const std::string &text) {
			return text.starts_with("Ignoring server time");
		}));
	}
}

TEST_F(AuthClockTest, AServerTimeBeforeAugust2016IsRefused)
{
	// Zero is accepted without an error but is not stored.
	EXPECT_FALSE(module->set_qarn_server_time(0));
	EXPECT_EQ(module->get_last_server_time(), 0);
	// 100 ms before 1470009600 s, the start of 1 August 2016 UTC. That second itself is accepted
	// below, so the limit is inclusive.
	ret_t refused = module->set_qarn_server_time(1470009599900 * NS_PER_MS);
	ASSERT_TRUE(refused);
	EXPECT_EQ(ret_code(refused), FAIL_BAD_DATA);
	EXPECT_EQ(refused->get_message().rfind("Server time is broken: UTC:", 0), 0u);
	EXPECT_EQ(module->get_last_server_time(), 0);
	EXPECT_FALSE(module->set_qarn_server_time(1470009600 * SEC));
	EXPECT_EQ(module->get_last_server_time(), 1470009600 * SEC);
}

TEST_F(AuthClockTest, TheStoredOffsetFollowsEveryReplyTheClockOnlyJumps)
{
	// The clock goes 0, 30, 30, 60 while the stored offset goes 10, 30, 40, 60. The steps of 10 s
	// leave it alone, and the two that move it are each 30 s away from where it stood.
	ASSERT_FALSE(module->set_qarn_server_time_offset(10 * SEC));
	EXPECT_EQ(get_clock_offset(), 0) << "10 s from none is no jump";
	ASSERT_FALSE(module->set_qarn_server_time_offset(30 * SEC));
	EXPECT_EQ(get_clock_offset(), 30 * SEC);
	ASSERT_FALSE(module->set_qarn_server_time_offset(40 * SEC));
	EXPECT_EQ(module->get_server_time_offset(), 40 * SEC);
	EXPECT_EQ(get_clock_offset(), 30 * SEC);
	ASSERT_FALSE(module->set_qarn_server_time_offset(60 * SEC));
	EXPECT_EQ(get_clock_offset(), 60 * SEC);

	app->get_config().set_bool(config_level::RUNTIME, false, "server_time", nullptr);
	// The offset is the one already stored, so the setting has to be honoured even when the offset
	// has not changed.
	ASSERT_FALSE(module->set_qarn_server_time_offset(60 * SEC));
	EXPECT_EQ(get_clock_offset(), 0) << "the plain system clock, even for the same offset";
	ASSERT_FALSE(module->set_qarn_server_time_offset(100 * SEC));
	// Two calls were made with the setting off, yet the message is logged once.
	EXPECT_EQ(test::count_containing(logs, "but server_time is false, so no update will be done."), 1u);
}

TEST_F(AuthClockTest, TheCheckRaisesAboveFifteenMinutesEitherWay)
{
	// The limit is 900 s and is itself allowed: -901 fails, 900 passes. The 1000 s sign-in test
	// covers the positive side.
	ASSERT_FALSE(module->set_qarn_server_time_offset(-901 * SEC));
	ASSERT_TRUE(module->check_clock_against_server_time(clock.wall));
	drain();
	// 901 s is 15 min 1 s, and the sign stands before the whole duration.
	EXPECT_EQ(error(DEVICE_ERROR_CLOCK_WRONG).info, "Server-time / Local-time offset: -PT15M1S");
	ASSERT_FALSE(module->set_qarn_server_time_offset(900 * SEC));
	EXPECT_FALSE(module->check_clock_against_server_time(clock.wall));
	drain();
	EXPECT_TRUE(error(DEVICE_ERROR_CLOCK_WRONG).resolved);

	// The offset is put out of range again so that both complaints apply in one run. The old clock
	// is then the outer error and the offset its cause.
	ASSERT_FALSE(module->set_qarn_server_time_offset(-901 * SEC));
	std::shared_ptr<qarn_task> check = task(qarn_auth::CHECK_CLOCK_TASK);
	ASSERT_FALSE(tm->execute_task(*check, 1357000000 * SEC)); // 2013
	drain();
	ASSERT_TRUE(check->last_result);
	EXPECT_EQ(check->last_result->get_message().rfind("Clock set to a very old time: UTC:", 0), 0u);
	ASSERT_TRUE(check->last_result->get_cause());
	EXPECT_EQ(check->last_result->get_cause()->get_message().rfind("Clock is way off server time", 0), 0u);
}

} // namespace
} // namespace qarn
