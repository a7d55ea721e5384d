// The module's reactions to application events, with payloads missing or
// out of range as well.

#include "qarn/event.h"
#include "tests/qarn/playback/playback_fixture.h"

using namespace qarn;
using namespace qarn::test;

namespace {

class playback_events_test : public playback_fixture {};

} // namespace

TEST_F(playback_events_test, HandledEventWithoutItsPayloadIsAFailureNotAnException)
{
	start();
	for (const t_event type : {CONFIG_CHANGED, L_AUTH_FAILED}) {
		SCOPED_TRACE(event_name(type));
		EXPECT_EQ(ret_code(handle(type)), FAIL_BAD_DATA);
		EXPECT_EQ(ret_code(handle(type, std::string("wrong kind"))), FAIL_BAD_DATA);
	}
}

TEST_F(playback_events_test, OnlyAMissingSoundZoneUnloadsTheEngine)
{
	start();
	tick();
	ASSERT_NE(playback->get_engine(), nullptr);
	for (const int32_t status : {0, 3, 8, 10, -1}) {
		EXPECT_EQ(handle(L_AUTH_FAILED, status), nullptr);
		playback->run_jobs();
		EXPECT_NE(playback->get_engine(), nullptr) << status;
	}
	EXPECT_EQ(handle(L_AUTH_FAILED, int32_t{9}), nullptr);
	playback->run_jobs();
	EXPECT_EQ(playback->get_engine(), nullptr);
}

TEST_F(playback_events_test, NegativeVolumeChangeIsIgnored)
{
	start();
	const int32_t before = playback->get_volume();
	app->get_config().set_int(config_level::RUNTIME, -5, "playback_volume", nullptr);
	drain();
	EXPECT_EQ(playback->get_volume(), before);
	app->get_config().set_int(config_level::RUNTIME, 150, "playback_volume", nullptr);
	drain();
	EXPECT_EQ(playback->get_volume(), 100);
}

TEST_F(playback_events_test, ShutdownUnloadsTheEngineOnThePlaybackThreadAndStopsTheLoop)
{
	start();
	tick();
	ASSERT_NE(playback->get_engine(), nullptr);
	EXPECT_EQ(handle(SHUTDOWN_INITIALIZED), nullptr);
	EXPECT_NE(playback->get_engine(), nullptr) << "only the playback thread touches the engine";
	playback->run_jobs();
	EXPECT_EQ(playback->get_engine(), nullptr);
	EXPECT_TRUE(json_get_bool(playback->state_to_json().get(), "exit_playback_loop", false));
}

TEST_F(playback_events_test, ForcedEngine)
{
	struct force_case {
		const char *name;
		int32_t zone_provider;
		std::vector<int32_t> asked;
	};
	for (const force_case &c : {force_case{"kelvane", 2, {6}}, force_case{"no-such-engine", 6, {}},
				    force_case{"", 6, {6}}}) {
		SCOPED_TRACE(c.name);
		start([&](qarn_config &config, fake_soundzone &zone) {
			zone.content_provider = c.zone_provider;
			config.set_string(config_level::ARGUMENT, c.name, "playback", "test_force_engine", nullptr);
		});
		tick();
		EXPECT_EQ(playback->providers_asked, c.asked);
		stop();
	}
}
