// The playback commands as a dispatcher runs them: on the playback thread
// (here the test's), with the push channel's permission bit.

#include "qarn/cmd.h"
#include "tests/qarn/playback/playback_fixture.h"
#include "tests/support/log_search.h"

using namespace qarn;
using namespace qarn::test;

namespace {

class playback_commands_test : public playback_fixture {
protected:
	ret_t run(const char *name, qarn_cmd_args args = {})
	{
		qarn_cmd_def def;
		if (ret_t r = app->find<qarn_cmd_interface>()->get_def(name, def))
			return r;
		ret_t result = QARN_RET(FAIL, "the command did not complete");
		def.handler(std::move(args), [&result](const ret_t &r) { result = r; });
		drain();
		return result;
	}
	int32_t flags(const char *name)
	{
		qarn_cmd_def def;
		EXPECT_EQ(app->find<qarn_cmd_interface>()->get_def(name, def), nullptr) << name;
		return def.flags;
	}
	int32_t stored_volume() { return app->get_config().get_int("playback_volume", nullptr, -1); }
};

} // namespace

TEST_F(playback_commands_test, TestAndFaultCommandsAreNotOfferedToThePushChannel)
{
	start();
	struct push_case {
		const char *name;
		bool pushable;
	};
	for (const push_case c : {push_case{"engine_skip", true}, {"engine_scrossfade", true}, {"engine_clear", true},
				  {"pause", true}, {"toggle_pause", true}, {"next", true}, {"skip", true},
				  {"crossfade", true}, {"reinit", true}, {"resume", true}, {"seek", true},
				  {"seek_delta", true}, {"seek_from_end", true}, {"set_vol", true}, {"vol_delta", true},
				  {"vol_down", true}, {"vol_up", true}, {"test_playback_pause", false},
				  {"rest_engine::generate_stream_error", false}, {"rest_engine::generate_pump_open_error", false},
				  {"rest_engine::generate_pump_read_error", false}, {"audio_output_allowed", false}}) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ((flags(c.name) & CMD_FROM_PUSHER) != 0, c.pushable);
	}
}

TEST_F(playback_commands_test, EngineCommandsWithoutAnEngine)
{
	start([](qarn_config &, fake_soundzone &zone) { zone.content_provider = 0; });
	tick(2);
	ASSERT_EQ(playback->get_engine(), nullptr);
	for (const char *name : {"seek", "seek_delta", "seek_from_end"})
		EXPECT_EQ(ret_code(run(name, {int32_t{1000}})), FAIL_UNAVAILABLE) << name;
	for (const char *name : {"rest_engine::generate_stream_error", "rest_engine::generate_pump_open_error",
				 "rest_engine::generate_pump_read_error"})
		EXPECT_EQ(ret_code(run(name)), FAIL_UNAVAILABLE) << name;
	const ret_t clear = run("engine_clear");
	ASSERT_NE(clear, nullptr);
	EXPECT_EQ(clear->get_message(), "No engine");
	EXPECT_EQ(run("reinit", {true}), nullptr);
	EXPECT_FALSE(playback->is_reinit_requested());
}

TEST_F(playback_commands_test, SeeksLandWhereAskedAndNeverBeforeTheStart)
{
	start();
	tick();
	ASSERT_NE(playback->get_engine(), nullptr);
	script().current = 1000;
	script().current_id = "kv:track:0";
	script().position_s = 2.0;
	struct seek_case {
		const char *name;
		int32_t value;
		const char *call;
	};
	for (const seek_case c : {seek_case{"seek", 1500, "seek 1500"}, {"seek_delta", 500, "seek 2500"},
				  {"seek_delta", -5000, "seek 0"}, {"seek_delta", INT32_MIN, "seek 0"},
				  {"seek_delta", INT32_MAX, "seek 2147485647"}, {"seek_from_end", 5000, "seek 5000"},
				  {"seek_from_end", -5000, "seek 5000"}, {"seek_from_end", INT32_MIN, "seek 0"}}) {
		SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
		script().calls.clear();
		EXPECT_EQ(run(c.name, {c.value}), nullptr);
		EXPECT_EQ(script().calls, std::vector<std::string>{c.call});
	}
	EXPECT_EQ(ret_code(run("seek", {int32_t{-1}})), FAIL_PARAM);
}

TEST_F(playback_commands_test, VolumeCommandsStayInRange)
{
	start();
	struct volume_case {
		const char *name;
		qarn_cmd_args args;
		int32_t volume;
	};
	for (const volume_case &c :
	     {volume_case{"set_vol", {int32_t{250}}, 100}, {"set_vol", {int32_t{-3}}, 0}, {"vol_down", {}, 0},
	      {"vol_up", {}, 5}, {"vol_delta", {INT32_MAX}, 100}, {"vol_up", {}, 100}, {"vol_delta", {INT32_MIN}, 0},
	      {"set_vol", {int32_t{42}}, 42}}) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(run(c.name, c.args), nullptr);
		EXPECT_EQ(stored_volume(), c.volume);
		EXPECT_EQ(playback->get_volume(), c.volume);
	}
}

TEST_F(playback_commands_test, AFreshBoxStepsFromTheVolumeItPlaysAt)
{
	start();
	ASSERT_EQ(playback->get_volume(), 100);
	struct step_case {
		const char *name;
		qarn_cmd_args args;
		int32_t volume;
	};
	for (const step_case &c : {step_case{"vol_down", {}, 95}, {"vol_up", {}, 100}, {"vol_delta", {int32_t{-20}}, 80}}) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(run(c.name, c.args), nullptr);
		EXPECT_EQ(playback->get_volume(), c.volume);
	}
}

TEST_F(playback_commands_test, TogglePauseTwiceReturnsToTheFirstState)
{
	start();
	tick();
	const bool first = playback->is_paused();
	EXPECT_EQ(run("toggle_pause"), nullptr);
	EXPECT_NE(playback->is_paused(), first);
	EXPECT_EQ(run("toggle_pause"), nullptr);
	EXPECT_EQ(playback->is_paused(), first);
}

TEST_F(playback_commands_test, ReinitNowOrAtTheEndOfTheSong)
{
	start();
	tick();
	EXPECT_EQ(run("reinit", {false}), nullptr);
	EXPECT_FALSE(playback->is_reinit_requested());
	EXPECT_TRUE(app->get_session()->reinit_at_end_of_song.load());
	EXPECT_EQ(run("reinit", {true}), nullptr);
	EXPECT_TRUE(playback->is_reinit_requested());
}

TEST_F(playback_commands_test, TestStallOfThePlaybackThreadIsBounded)
{
	start();
	EXPECT_EQ(ret_code(run("test_playback_pause", {int32_t{-1}})), FAIL_PARAM);
	captured_log log;
	EXPECT_EQ(run("test_playback_pause", {INT32_MAX}), nullptr);
	EXPECT_EQ(count_containing(log, "Will block playback thread for 3.000000 seconds"), 1u);
}
