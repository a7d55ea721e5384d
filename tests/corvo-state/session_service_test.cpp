// The session service beside the real authentication module, pairing
// against the loopback back end's auth host, and its caches of the zone.

#include "qarn/interfaces/error_set_interface.h"
#include "tests/corvo-state/session_service_fixture.h"

using namespace qarn;
using namespace corvo_state;
using namespace corvo_state::test;

namespace {

class session_service_test : public session_service_fixture {
protected:
	// Pairs through the service and lets the sign-in that pairs run.
	void pair_with(const std::string &code)
	{
		const size_t before = signin_results.size();
		PairRequest request;
		request.set_code(code);
		const auto paired = call(&SessionServiceBase::Pair, request);
		ASSERT_TRUE(paired.channel->rejections.empty()) << paired.channel->rejections.front();
		const auto pending = call(&SessionServiceBase::GetPairResult);
		EXPECT_EQ(pending.channel->last<PairResultResponse>().message(), "Pairing in progress");
		EXPECT_TRUE(run_until([&] { return signin_results.size() > before; }));
		drain();
	}
};

} // namespace

TEST_F(session_service_test, APairingReportsItsOutcomeAndTheNewToken)
{
	EXPECT_EQ(call(&SessionServiceBase::GetPairResult).channel->last<PairResultResponse>().code(), -1);
	follow({SESSION_STATE_PAIR_RESULT, SESSION_STATE_SOFT_PAIR_REFRESH_TOKEN, SESSION_STATE_IS_PAIRED});
	ASSERT_EQ(stream.channel->responses.size(), 1u);
	EXPECT_FALSE(last().has_pair_result()) << "the outcome is no part of the first answer";

	pair_with("ABC-DEF");
	const auto result = call(&SessionServiceBase::GetPairResult).channel->last<PairResultResponse>();
	EXPECT_EQ(result.code(), 0);
	EXPECT_EQ(result.message(), "pairing complete");
	bool token_seen = false, outcome_seen = false;
	for (const auto &m : stream.channel->responses) {
		const auto &r = dynamic_cast<const SubscribeSessionResponse &>(*m);
		token_seen |= r.has_soft_pair_refresh_token() && !r.soft_pair_refresh_token().token().empty();
		outcome_seen |= r.has_pair_result() && r.pair_result().code() == 0;
	}
	EXPECT_TRUE(token_seen);
	EXPECT_TRUE(outcome_seen);
	EXPECT_TRUE(call(&SessionServiceBase::GetIsPaired).channel->last<IsPairedResponse>().is_paired());
}

TEST_F(session_service_test, AnUnknownCodeEndsAsAFailedPairing)
{
	pair_with("XYZ-123");
	const auto result = call(&SessionServiceBase::GetPairResult).channel->last<PairResultResponse>();
	EXPECT_EQ(result.code(), 4);
	EXPECT_EQ(result.message(), "pairing failed");
	EXPECT_EQ(result.response_code(), 404);
}

TEST_F(session_service_test, TheRemoteCodeIsShownOnlyUnderStaffControl)
{
	const auto zone = call(&SessionServiceBase::GetSoundZone);
	ASSERT_TRUE(zone.channel->rejections.empty()) << zone.channel->rejections.front();
	EXPECT_TRUE(zone.channel->last<SoundZoneResponse>().remote_code().empty());
	EXPECT_EQ(zone.channel->last<SoundZoneResponse>().play_from().id(), "channel-9");
	EXPECT_EQ(call(&SessionServiceBase::GetAccount).channel->last<AccountResponse>().tier(), TIER_UNSPECIFIED);

	follow({SESSION_STATE_SOUND_ZONE});
	app->get_config().set_bool(config_level::RUNTIME, true, "staff_control", nullptr);
	ASSERT_EQ(service->on_event(qarn_event{UPDATE_SOUNDZONE, qarn_now(), QARN_FFL, {}}), nullptr);
	EXPECT_EQ(last().sound_zone().remote_code(), "RC-1");
	EXPECT_TRUE(last().sound_zone().settings().staff_control());
	EXPECT_EQ(call(&SessionServiceBase::GetSoundZone).channel->last<SoundZoneResponse>().remote_code(), "RC-1");
}

TEST_F(session_service_test, ErrorsAreShownByTheirIdsAndReportedOnChange)
{
	const auto listed = call(&SessionServiceBase::GetErrors).channel->last<ErrorsResponse>();
	ASSERT_EQ(listed.errors_size(), 2);
	EXPECT_EQ(listed.errors(0).id(), 2);
	EXPECT_EQ(listed.errors(1).id(), 3);
	EXPECT_TRUE(listed.errors(0).resolved());

	follow({SESSION_STATE_ERRORS});
	const qarn_event_error_info low{DEVICE_ERROR_DISKCACHE_LOW, 0, 5 * NS_PER_SEC, "DISKCACHE_LOW", "low"};
	struct error_step {
		t_event type;
		size_t responses;
		bool resolved;
	};
	for (const error_step &s : {error_step{ERROR_SET, 2, false}, {ERROR_SET, 2, false}, {ERROR_CLEAR, 3, true}}) {
		ASSERT_EQ(service->on_event(qarn_event{s.type, qarn_now(), QARN_FFL, low}), nullptr);
		ASSERT_EQ(stream.channel->responses.size(), s.responses);
		EXPECT_EQ(last().errors().errors(0).resolved(), s.resolved);
	}
	const qarn_event_error_info other{5, 0, 0, "OTHER", ""};
	ASSERT_EQ(service->on_event(qarn_event{ERROR_SET, qarn_now(), QARN_FFL, other}), nullptr);
	EXPECT_EQ(stream.channel->responses.size(), 3u);
}

TEST_F(session_service_test, SettingsAndLogLinesFromTheHost)
{
	// The environment the device is configured with, below the host's level.
	app->get_config().set_string(config_level::ARGUMENT, "production", "environment", nullptr);
	SetEnvironmentRequest environment;
	environment.set_environment(ENVIRONMENT_STAGING);
	EXPECT_TRUE(call(&SessionServiceBase::SetEnvironment, environment).channel->rejections.empty());
	EXPECT_EQ(app->get_config().get_string("environment", nullptr, std::string()), "staging");
	// Unspecified takes the host's choice back rather than overriding the
	// configured one with an empty text; twice is as good as once.
	environment.set_environment(ENVIRONMENT_UNSPECIFIED);
	for (int i = 0; i < 2; ++i) {
		EXPECT_TRUE(call(&SessionServiceBase::SetEnvironment, environment).channel->rejections.empty());
		EXPECT_EQ(app->get_config().get_string("environment", nullptr, std::string("unset")), "production");
	}
	environment.set_environment(static_cast<Environment>(9));
	EXPECT_EQ(call(&SessionServiceBase::SetEnvironment, environment).channel->rejections.size(), 1u);
	EXPECT_EQ(app->get_config().get_string("environment", nullptr, std::string("unset")), "production");

	LogRequest line;
	const auto refused = call(&SessionServiceBase::Log, line);
	ASSERT_EQ(refused.channel->rejections.size(), 1u);
	EXPECT_NE(refused.channel->rejections[0].find("unsupported log level: 0"), std::string::npos);
	line.set_severity(LOG_SEVERITY_WARNING);
	line.set_message("from the host");
	EXPECT_TRUE(call(&SessionServiceBase::Log, line).channel->rejections.empty());

	SetWebserverEnabledRequest web;
	web.set_enabled(true);
	EXPECT_TRUE(call(&SessionServiceBase::SetWebserverEnabled, web).channel->rejections.empty());
	EXPECT_TRUE(app->get_config().get_bool("webserver", nullptr, false));
	EXPECT_EQ(to_bit_rate("BIT_RATE_LOW"), BIT_RATE_LOW);
	EXPECT_EQ(to_bit_rate("extreme"), BIT_RATE_NORMAL);
}
