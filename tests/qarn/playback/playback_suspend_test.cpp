// Suspension (audio allowed or not) and the host's audio session: what the
// engine is told, what the application hears, and how an installed session
// callback couples pausing with suspension.

#include "qarn/event.h"
#include "tests/qarn/playback/playback_fixture.h"

using namespace qarn;
using namespace qarn::test;

namespace {

class playback_suspend_test : public playback_fixture {
protected:
	void start_listening()
	{
		start();
		tick();
		ASSERT_NE(playback->get_engine(), nullptr);
		app->add_event_listener("allowed", [this](const qarn_event &event) -> ret_t {
			if (const bool *allowed = std::get_if<bool>(&event.data);
			    event.type == AUDIO_ALLOWED_CHANGED && allowed != nullptr)
				allowed_events.push_back(*allowed);
			return {};
		});
	}
	// Runs the posted jobs and the events they fired; what the engine was
	// asked and the audio-allowed events since the last step.
	void step()
	{
		script().calls.clear();
		allowed_events.clear();
		(void)playback->run_jobs();
		drain();
	}

	std::vector<bool> allowed_events;
};

} // namespace

TEST_F(playback_suspend_test, SuspensionHoldsTheEngineAndTellsTheApplication)
{
	start_listening();
	playback->set_expect_playback(true, "test", QARN_FFL);
	// A change of suspension is told twice, a repeat once.
	struct suspend_step {
		bool allowed;
		std::vector<bool> events;
		std::vector<std::string> engine;
		bool playing;
	};
	for (const suspend_step &s : {suspend_step{false, {false, false}, {"pause"}, false},
				      {false, {false}, {"pause"}, false},
				      {true, {true, true}, {"play"}, true},
				      {true, {true}, {"play"}, true}}) {
		SCOPED_TRACE(testing::Message() << "allowed " << s.allowed << " events " << s.events.size());
		ASSERT_EQ(playback->set_audio_allowed(s.allowed), nullptr);
		step();
		EXPECT_EQ(allowed_events, s.events);
		EXPECT_EQ(script().calls, s.engine);
		EXPECT_EQ(playback->is_playing(), s.playing);
		EXPECT_EQ(playback->get_expect_playback(), s.playing);
	}
	// Allowed again while paused: the engine stays paused.
	ASSERT_EQ(playback->set_audio_allowed(false), nullptr);
	ASSERT_EQ(playback->set_paused(true, QARN_FFL), nullptr);
	step();
	ASSERT_EQ(playback->set_audio_allowed(true), nullptr);
	step();
	EXPECT_TRUE(script().calls.empty());
	EXPECT_FALSE(playback->is_playing());
}

TEST_F(playback_suspend_test, TheAudioSessionIsGivenUpOnPauseAndAskedForOnResume)
{
	start_listening();
	std::vector<bool> asked;
	bool grant = true;
	playback->set_audio_session_callback([&asked, &grant](bool want) {
		asked.push_back(want);
		return grant;
	});

	// Pausing gives the session up and suspends.
	ASSERT_EQ(playback->set_paused(true, QARN_FFL), nullptr);
	step();
	EXPECT_EQ(asked, std::vector<bool>{false});
	EXPECT_EQ(script().calls, std::vector<std::string>{"pause"});
	EXPECT_EQ(allowed_events, std::vector<bool>{false});
	EXPECT_FALSE(playback->is_playing());

	// A refused request leaves the player suspended, the engine paused, but
	// the wish to play is kept.
	asked.clear();
	grant = false;
	ASSERT_EQ(playback->set_paused(false, QARN_FFL), nullptr);
	step();
	EXPECT_EQ(asked, std::vector<bool>{true});
	EXPECT_TRUE(script().calls.empty());
	EXPECT_FALSE(playback->is_paused());
	EXPECT_FALSE(playback->is_playing());

	// Paused again while suspended: the engine is not touched, and the
	// session is not asked for.
	asked.clear();
	ASSERT_EQ(playback->set_paused(true, QARN_FFL), nullptr);
	step();
	EXPECT_TRUE(asked.empty());
	EXPECT_TRUE(script().calls.empty());

	// Granted: the player is allowed audio again and plays.
	grant = true;
	ASSERT_EQ(playback->set_paused(false, QARN_FFL), nullptr);
	step();
	EXPECT_EQ(asked, std::vector<bool>{true});
	EXPECT_EQ(allowed_events, std::vector<bool>{true});
	EXPECT_EQ(script().calls, std::vector<std::string>{"play"});
	EXPECT_TRUE(playback->is_playing());
	EXPECT_TRUE(playback->get_expect_playback());
}

TEST_F(playback_suspend_test, WithSilenceToPlayAPauseKeepsTheAudioSession)
{
	start_listening();
	app->get_config().set_bool(config_level::RUNTIME, true, "play_silence", nullptr);
	std::vector<bool> asked;
	playback->set_audio_session_callback([&asked](bool want) {
		asked.push_back(want);
		return true;
	});
	ASSERT_EQ(playback->set_paused(true, QARN_FFL), nullptr);
	step();
	EXPECT_TRUE(asked.empty());
	EXPECT_TRUE(allowed_events.empty());
	EXPECT_EQ(script().calls, std::vector<std::string>{"pause"});
	EXPECT_FALSE(playback->is_playing()) << "paused";
	ASSERT_EQ(playback->set_paused(false, QARN_FFL), nullptr);
	step();
	EXPECT_TRUE(asked.empty()) << "never given up, never asked for";
	EXPECT_EQ(script().calls, std::vector<std::string>{"play"});
	EXPECT_TRUE(playback->is_playing());
}
