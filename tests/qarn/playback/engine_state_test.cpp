// The engine's per-track reports that send work to the application loop:
// a streamed track the track database holds as stored, and a track the
// content service cannot serve.

#include "tests/qarn/timeline/fake_future.h"
#include "tests/qarn/playback/playback_fixture.h"
#include "tests/support/captured_log.h"

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr int32_t PLAYING_POS = 1000;

class engine_state_test : public playback_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table modules = table();
		if (with_scheduler)
			qarn_register(modules, fake_future_provider_descriptor);
		return modules;
	}

	// One entry playing in the engine, made by the module itself.
	void start_playing(const char *id)
	{
		start();
		{
			const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
			qarn_timeline_entry entry =
				radio_entry_of(id, timeline_flag::None, qarn_now() - NS_PER_SEC, 10 * NS_PER_SEC);
			entry.content_provider = content_provider_id::KELVANE;
			ASSERT_EQ(timeline->get_entries().append_entry(entry), nullptr);
		}
		tick(3);
		ASSERT_EQ(script().current, PLAYING_POS);
	}
	ret_t notify(engine_callbacks::LocalPlaybackTrackNotification what, const ret_t &status, const char *id)
	{
		return script().callbacks->local_playback_on_track_notify(what, status, qarn_track_id(id), PLAYING_POS, 1500,
									  qarn_now());
	}
	timeline_flag flags_after_jobs()
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		playback->run_timeline_jobs();
		return timeline->get_entries().get(PLAYING_POS)->get_flags();
	}

	bool with_scheduler = true;
};

// Only the engine's word that the track database held the track as stored
// when it was queued makes a mismatch: by the time a stream is told, the
// download of a track that was not stored may have stored it.
TEST_F(engine_state_test, AStreamedTrackIsAMismatchOnlyWhenTheDatabaseHeldItAsStoredAtItsQueueing)
{
	start_playing("kv:track:0");
	auto *track_db = app->find<fake_track_db>();
	track_db->add("kv:stored", track_flag::OFFLINE);
	track_db->add("kv:stored-by-this-stream", track_flag::OFFLINE);
	struct streamed_case {
		const char *id;
		ret_t engine_says;
		bool reported;
	};
	const streamed_case cases[] = {
		{"kv:stored", QARN_RET(FAIL_MISS_FILE, "The track database holds the track as stored"), true},
		{"kv:stored-by-this-stream", {}, false},
		{"kv:unknown", {}, false},
	};
	for (const streamed_case &c : cases) {
		SCOPED_TRACE(c.id);
		captured_log log;
		EXPECT_EQ(notify(engine_callbacks::kLocalPlaybackHttpStreamStarted, c.engine_says, c.id), nullptr);
		drain();
		const std::vector<std::string> errors = log.texts(LOG_PLAYBACK, log_severity::ERROR);
		ASSERT_EQ(errors.size(), c.reported ? 1u : 0u);
		if (c.reported) {
			EXPECT_EQ(errors[0], "Mismatched offline status for track 'kv:stored'. It is considered offline in "
					     "track_db but was streamed by engine");
		}
		// The notification reaches the timeline all the same.
		EXPECT_NE(flags_after_jobs() & timeline_flag::Streamed, timeline_flag::None);
	}
}

TEST_F(engine_state_test, AnUnavailableServiceAsksForANewFutureInFiveSeconds)
{
	start_playing("kv:track:0");
	auto *provider = app->find<fake_future_provider>();
	ASSERT_NE(provider, nullptr);
	provider->requested_delays.clear();
	captured_log log;
	EXPECT_EQ(notify(engine_callbacks::kLocalPlaybackRestUnavailable, QARN_RET(FAIL_UNAVAILABLE, "503 from service"),
			 "kv:track:0"),
		  nullptr);
	EXPECT_TRUE(provider->requested_delays.empty()) << "asked on the application loop";
	drain();
	EXPECT_TRUE(error_set(DEVICE_ERROR_REST_UNAVAILABLE));
	EXPECT_EQ(provider->requested_delays, std::vector<double>{5.0});
	// A report without a failure sets no error but still asks.
	ASSERT_EQ(errors->do_clear_error(DEVICE_ERROR_REST_UNAVAILABLE, ""), nullptr);
	EXPECT_EQ(notify(engine_callbacks::kLocalPlaybackRestUnavailable, {}, "kv:track:0"), nullptr);
	drain();
	EXPECT_FALSE(error_set(DEVICE_ERROR_REST_UNAVAILABLE));
	EXPECT_EQ(provider->requested_delays.size(), 2u);
	// The timeline is left as it was.
	EXPECT_EQ(flags_after_jobs() & failed_flags, timeline_flag::None);
}

TEST_F(engine_state_test, WithoutAFutureProviderAnUnavailableServiceOnlySetsTheError)
{
	with_scheduler = false;
	start_playing("kv:track:0");
	EXPECT_EQ(notify(engine_callbacks::kLocalPlaybackRestUnavailable, QARN_RET(FAIL_UNAVAILABLE, "503"), "kv:track:0"),
		  nullptr);
	drain();
	EXPECT_TRUE(error_set(DEVICE_ERROR_REST_UNAVAILABLE));
}

// The engine's playing-state reports, in the orders an engine sends them:
// what reaches the host's output (pause, flush), the events fired and the
// session's quit.
TEST_F(engine_state_test, PlayingStateReportsDriveTheOutputTheEventsAndTheQuit)
{
	using N = PlaybackNotification;
	struct report_case {
		const char *name;
		std::vector<N> reports;
		// What the host's output saw, in order ("pause 1", "flush" ...).
		std::vector<std::string> output;
		std::vector<t_event> events;
		bool quit_at_end_of_song = false;
		bool quit = false;
	};
	const std::vector<report_case> cases = {
		{"play_while_inactive", {kPlaybackNotifyPlay, kPlaybackNotifyPlay}, {}, {L_DID_RESUME_PLAYBACK, L_DID_RESUME_PLAYBACK}},
		{"play_when_active_resumes_once",
		 {kPlaybackNotifyBecameActive, kPlaybackNotifyPlay, kPlaybackNotifyPlay},
		 {"pause 0"},
		 {PLAYBACK_QUEUE_CHANGE, L_DID_RESUME_PLAYBACK, L_DID_RESUME_PLAYBACK}},
		{"stop_then_pause_flushes_once",
		 {kCorvoPlaybackNotifyStop, kPlaybackNotifyPause, kPlaybackNotifyPause},
		 {"flush"},
		 {L_DID_PAUSE_PLAYBACK, L_DID_PAUSE_PLAYBACK}},
		{"stop_play_pause_does_not_flush",
		 {kCorvoPlaybackNotifyStop, kPlaybackNotifyPlay, kPlaybackNotifyPause},
		 {},
		 {L_DID_RESUME_PLAYBACK, L_DID_PAUSE_PLAYBACK}},
		{"inactive_with_a_quit_pending", {kPlaybackNotifyBecameInactive}, {}, {PLAYBACK_QUEUE_CHANGE}, true, true},
		{"inactive_without", {kPlaybackNotifyBecameInactive}, {}, {PLAYBACK_QUEUE_CHANGE}, false, false},
		{"lost_permission_while_playing",
		 {kPlaybackNotifyPlay, kPlaybackNotifyLostPermission},
		 {"pause 1"},
		 {L_DID_RESUME_PLAYBACK, L_TOKEN_STOLEN}},
		{"unknown_report", {static_cast<N>(10)}, {}, {}},
	};
	for (const report_case &c : cases) {
		SCOPED_TRACE(c.name);
		start();
		tick();
		ASSERT_NE(playback->get_engine(), nullptr);
		std::vector<t_event> fired;
		app->add_event_listener("reports", [&fired](const qarn_event &event) -> ret_t {
			if (event.type == L_DID_RESUME_PLAYBACK || event.type == L_DID_PAUSE_PLAYBACK ||
			    event.type == PLAYBACK_QUEUE_CHANGE || event.type == L_TOKEN_STOLEN)
				fired.push_back(event.type);
			return {};
		});
		app->get_session()->quit_at_end_of_song.store(c.quit_at_end_of_song);
		const size_t before = rec->events_copy().size();
		for (const N report : c.reports)
			EXPECT_EQ(script().callbacks->playback_on_notify(report, qarn_now(), QARN_FFL), nullptr);
		drain();
		const std::vector<std::string> events = rec->events_copy();
		std::vector<std::string> output;
		for (size_t i = before; i < events.size(); ++i)
			if (events[i] == "flush" || events[i].rfind("pause ", 0) == 0)
				output.push_back(events[i]);
		EXPECT_EQ(output, c.output);
		EXPECT_EQ(fired, c.events);
		EXPECT_EQ(app->get_session()->should_quit(true), c.quit);
		app->remove_event_listener("reports");
		stop();
	}
}

} // namespace
