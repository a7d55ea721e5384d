// The session service beside the real authentication module, pairing
// against the loopback back end's auth host, and its caches of the zone.

#include "qarn/interfaces/error_set_interface.h"
#include "tests/corvo-state/fake_channel_collections.h"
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

// A store that holds one channel.
class one_channel_store final : public qarn_channel_store_interface {
public:
	std::shared_ptr<qarn_channel_interface> channel;

	std::shared_ptr<qarn_channel_interface> get_or_create(const std::string &, qarn_channel_type) override
	{
		return nullptr;
	}
	std::shared_ptr<qarn_channel_interface> get_channel(const std::string &id) override
	{
		return channel && channel->get_id() == id ? channel : nullptr;
	}
	qarn_queue_source_interface *get_queue_source() override { return nullptr; }
	std::vector<std::string> get_recent_channel_ids() override { return {}; }
};

// The zone's channel in the store: the sound zone shows it as its source
// with its statistics, and refreshes them on the events the collection
// fetch and the channel store fire for it, fired as they fire them; an
// event of another channel changes nothing.
TEST_F(session_service_test, ThePlayFromSourceFollowsItsChannelsEvents)
{
	auto collection = std::make_shared<stats_collection>();
	collection->tracks = 10;
	collection->playable = 8;
	auto channel = std::make_shared<collections_channel>();
	channel->id = "channel-9";
	channel->playing = {collection};
	one_channel_store store;
	store.channel = channel;
	make_service(&store);

	const auto zone = call(&SessionServiceBase::GetSoundZone);
	ASSERT_TRUE(zone.channel->rejections.empty()) << zone.channel->rejections.front();
	const PlaybackSource &shown = zone.channel->last<SoundZoneResponse>().play_from();
	EXPECT_EQ(shown.id(), "channel-9");
	EXPECT_EQ(shown.name(), "Morning");
	EXPECT_EQ(shown.track_statistics().total(), 10);
	EXPECT_EQ(shown.track_statistics().total_playable(), 8);

	follow({SESSION_STATE_SOUND_ZONE});
	const struct {
		const char *name;
		qarn_event event;
		bool refreshed;
	} cases[] = {
		{"another channel updated", make_event<L_UPDATE_CHANNEL>(qarn_now(), QARN_FFL, {"channel-1"}), false},
		{"the channel updated", make_event<L_UPDATE_CHANNEL>(qarn_now(), QARN_FFL, {"channel-9"}), true},
		{"another collection's header", make_event<L_COLLECTION_HEADER_LOADED>(qarn_now(), QARN_FFL, {"c-2"}),
		 false},
		{"its collection's header", make_event<L_COLLECTION_HEADER_LOADED>(qarn_now(), QARN_FFL, {"channel-9"}),
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		++collection->offline;
		const size_t before = stream.channel->responses.size();
		ASSERT_EQ(service->on_event(c.event), nullptr);
		if (!c.refreshed) {
			EXPECT_EQ(stream.channel->responses.size(), before);
			continue;
		}
		ASSERT_EQ(stream.channel->responses.size(), before + 1);
		EXPECT_EQ(last().sound_zone().play_from().track_statistics().offline(), collection->offline);
	}
	// The store goes with this test; the service must not outlive it.
	make_service(&channels);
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
