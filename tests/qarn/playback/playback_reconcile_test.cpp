// The timeline in step with the scripted engine: the entry to play and the
// upcoming ones are queued, track notifications mark the entries, skips and
// pauses reach the engine.

#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/playback_event/playback_event.h"
#include "qarn/timeline/play_context.h"
#include "tests/qarn/timeline/fake_future.h"
#include "tests/qarn/playback/playback_fixture.h"
#include "qarn/config.h"
#include "qarn/session/session.h"
#include "qarn/event.h"
#include "tests/support/captured_log.h"

#include <future>
#include <thread>

using namespace qarn;
using namespace qarn::test;

namespace {

// The position the timeline gives to the first entry appended after a start; later entries count
// up from it.
constexpr int32_t FIRST = 1000;

class playback_reconcile_test : public playback_fixture {
protected:
	// Three ten-second tracks, the first playing since a second ago.
	void start_with_tracks()
	{
		start();
		// Read once for the three entries, so that their starts lie exactly ten seconds apart: one
		// second ago, then 9 and 19 seconds ahead.
		const time_point_ns now = qarn_now();
		for (int i = 0; i < 3; ++i) {
			const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
			qarn_timeline_entry entry = radio_entry_of("kv:track:" + std::to_string(i), timeline_flag::None,
								   now - NS_PER_SEC + i * 10 * NS_PER_SEC, 10 * NS_PER_SEC);
			entry.content_provider = content_provider_id::KELVANE;
			ASSERT_EQ(timeline->get_entries().append_entry(entry), nullptr);
		}
		tick(3);
	}
	qarn_timeline_entry entry(int32_t pos)
	{
		// Returns a copy made under the lock, so the caller can look at it after the lock is gone
		// while the loop goes on changing the timeline. A position that does not exist gives an
		// empty entry, without the flags a test looks for.
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		const qarn_timeline_entry *e = timeline->get_entries().get(pos);
		return e != nullptr ? *e : qarn_timeline_entry{};
	}
};

} // namespace

TEST_F(playback_reconcile_test, QueuesTheEntryToPlayThenTheUpcoming)
{
	start_with_tracks();
	EXPECT_EQ(script().current, FIRST);
	EXPECT_EQ(script().queued, (std::vector<int32_t>{FIRST + 1, FIRST + 2}));
	EXPECT_TRUE(entry(FIRST).has_flags(timeline_flag::Started | timeline_flag::Playing));
	EXPECT_EQ(playback->get_current_play_pos(), FIRST);
	EXPECT_TRUE(playback->is_notified_playing());
	EXPECT_TRUE(playback->get_expect_playback());
	// Settled: further ticks change nothing.
	const auto calls = script().calls.size();
	// The wake asks for a new reconciliation, so an unchanged number of calls means that the pass
	// found nothing to do and not that it did not come.
	playback->wake();
	tick(3);
	EXPECT_EQ(script().calls.size(), calls);
}

TEST_F(playback_reconcile_test, SkipStopsTheTrackAsSkippedByUser)
{
	start_with_tracks();
	// The int64_t picks the overload that takes a count and a bool; the module interface has
	// another that takes a reason as its second argument.
	ASSERT_EQ(playback->skip_tracks(int64_t{1}, false), nullptr);
	tick(3);
	EXPECT_EQ(script().current, FIRST + 1);
	const qarn_timeline_entry skipped = entry(FIRST);
	EXPECT_TRUE(skipped.has_flags(timeline_flag::Stopped | timeline_flag::SkippedByUser));
	EXPECT_FALSE(skipped.has_flags(timeline_flag::Skip)) << "the request is consumed";
	ASSERT_FALSE(skipped.playback_events.empty());
	// The newest event has to be the stop. The cast gives null for another kind of event, which
	// the assertion below catches before the reason is read.
	const auto *stop = dynamic_cast<const qarn_playback_event_stop *>(skipped.playback_events.events().back().get());
	ASSERT_NE(stop, nullptr);
	EXPECT_EQ(stop->reason, static_cast<int32_t>(TransitionReason::SkippedByUser));
	EXPECT_TRUE(entry(FIRST + 1).has_flags(timeline_flag::Started));
}

TEST_F(playback_reconcile_test, SkipCountsFromOutsideAreRangeChecked)
{
	start_with_tracks();
	struct skip_case {
		int64_t count;
		ret_code_t code;
	};
	for (const skip_case c : {skip_case{-1, FAIL_PARAM}, {INT64_MIN, FAIL_PARAM}, {INT32_MIN, FAIL_PARAM}, {0, T_OK}}) {
		SCOPED_TRACE(c.count);
		// Calls the worker function directly, so the code and the flags can be read at once
		// without a tick. 0 is accepted and marks nothing.
		EXPECT_EQ(ret_code(playback->do_skip_tracks(c.count, false)), c.code);
		EXPECT_FALSE(entry(FIRST).has_flags(timeline_flag::Skip));
	}
	// A huge count ends at the timeline's end instead of overflowing.
	for (const int64_t count : {int64_t{INT32_MAX}, INT64_MAX}) {
		// Position 1000 plus INT32_MAX already goes past a 32-bit position, so the count has to be
		// limited before it is added. With true as the second argument the entries get
		// SkipCrossfade.
		SCOPED_TRACE(count);
		EXPECT_EQ(playback->do_skip_tracks(count, true), nullptr);
		for (int32_t pos = FIRST; pos < FIRST + 3; ++pos)
			EXPECT_TRUE(entry(pos).has_flags(timeline_flag::SkipCrossfade | timeline_flag::SkippedByUser)) << pos;
	}
}

TEST_F(playback_reconcile_test, SeekPositionsFromOutsideAreRangeChecked)
{
	start_with_tracks();
	struct seek_case {
		int64_t position_ns;
		ret_code_t code;
		const char *call;
	};
	// Nanoseconds become whole milliseconds for the engine, rounded down: INT64_MAX gives
	// 9223372036854. The position is not held to the length of the ten-second track; negative ones
	// are refused before the engine is called.
	for (const seek_case c : {seek_case{-1, FAIL_PARAM, nullptr}, {INT64_MIN, FAIL_PARAM, nullptr},
				  {2500 * NS_PER_MS, T_OK, "seek 2500"}, {INT64_MAX, T_OK, "seek 9223372036854"}}) {
		SCOPED_TRACE(c.position_ns);
		script().calls.clear();
		EXPECT_EQ(ret_code(playback->do_seek_to(c.position_ns)), c.code);
		if (c.call != nullptr)
			EXPECT_EQ(script().calls, std::vector<std::string>{c.call});
		else
			EXPECT_TRUE(script().calls.empty());
	}
}

TEST_F(playback_reconcile_test, PauseAndResumeReachTheEngine)
{
	start_with_tracks();
	script().calls.clear();
	ASSERT_EQ(playback->set_paused(true, QARN_FFL), nullptr);
	tick();
	EXPECT_EQ(script().calls, std::vector<std::string>{"pause"});
	EXPECT_TRUE(playback->is_paused());
	EXPECT_FALSE(playback->is_playing());
	// The pause also takes back the expectation that audio flows, on which the silence checks
	// rely.
	EXPECT_FALSE(playback->get_expect_playback());
	// The same state again only records a pause event.
	ASSERT_EQ(playback->set_paused(true, QARN_FFL), nullptr);
	tick();
	EXPECT_EQ(script().calls, std::vector<std::string>{"pause"});
	ASSERT_EQ(playback->set_paused(false, QARN_FFL), nullptr);
	tick();
	EXPECT_EQ(script().calls.back(), "play");
	EXPECT_TRUE(playback->get_expect_playback());
}

TEST_F(playback_reconcile_test, ASkipWhilePausedResumesWithTheNextTrack)
{
	start_with_tracks();
	ASSERT_EQ(playback->set_paused(true, QARN_FFL), nullptr);
	tick();
	ASSERT_TRUE(playback->is_paused());
	script().calls.clear();
	ASSERT_EQ(playback->skip_tracks(int64_t{1}, false), nullptr);
	tick(3);
	// Nobody calls set_paused(false) here; the skip alone has to end the pause and bring the
	// expectation back.
	EXPECT_FALSE(playback->is_paused());
	EXPECT_TRUE(playback->get_expect_playback());
	EXPECT_EQ(script().current, FIRST + 1);
	EXPECT_NE(std::find(script().calls.begin(), script().calls.end(), "play"), script().calls.end());
}

TEST_F(playback_reconcile_test, ATrackStartedOfflineIsMarkedSo)
{
	// The session starts online: the first track starts so; the next one
	// starts after the session counted the player offline.
	start_with_tracks();
	EXPECT_TRUE(entry(FIRST).has_flags(timeline_flag::Started));
	EXPECT_FALSE(entry(FIRST).has_flags(timeline_flag::StartedOffline));
	// The state changes before the skip because the mark is set when a track starts; the first
	// track, already started, keeps its online start.
	app->find<qarn_session>()->set_online_state(qarn_session_interface::OFFLINE, QARN_FFL);
	ASSERT_EQ(playback->skip_tracks(int64_t{1}, false), nullptr);
	tick(3);
	EXPECT_TRUE(entry(FIRST + 1).has_flags(timeline_flag::Started | timeline_flag::StartedOffline));
}

TEST_F(playback_reconcile_test, EmptyTimelineStopsExpectingPlayback)
{
	start();
	// Set by hand, so that its loss after the ticks can come from nothing but a pass that found no
	// entry to play.
	playback->set_expect_playback(true, "test", QARN_FFL);
	tick(3);
	EXPECT_NE(playback->get_engine(), nullptr);
	EXPECT_FALSE(playback->get_expect_playback());
	EXPECT_TRUE(script().queued.empty());
}

// A quit lands between two reconciliations: the next start reports the
// playing entry as stopped by the quit with what was heard up to it, not
// with the played time of the last reconciliation.
TEST_F(playback_reconcile_test, AQuitReportsWhatWasHeardUpToIt)
{
	constexpr double HEARD = 9.8;
	start_with_tracks();
	script().position_s = 5.154;
	// The wake makes the next tick reconcile, and that pass writes the 5.154 seconds into the
	// entry's played time.
	playback->wake();
	tick();
	ASSERT_NEAR(to_seconds(entry(FIRST).played_time), 5.154, 1e-6);
	// The engine plays on to 9.8 seconds without a wake. The tick pumps but does not reconcile, so
	// the entry lags 4.646 seconds behind what was heard, and that is the gap the quit has to
	// close.
	script().position_s = HEARD;
	tick();
	ASSERT_NEAR(to_seconds(entry(FIRST).played_time), 5.154, 1e-6) << "no reconciliation came since";

	// The quit as the application loop carries it out, the playback
	// thread's last job in between.
	app->get_session()->request_quit("test", QARN_FFL);
	ASSERT_TRUE(app->loop_iteration(qarn_now(), NS_PER_MS));
	// Stands in for the playback thread, which is not running here: it does the job that the quit
	// left for it before the application goes away.
	ASSERT_EQ(playback->run_jobs(), nullptr);
	stop();

	start();
	// The entry is read back at its old position after the restart; the track id is checked first
	// to be sure that it is the same one.
	const qarn_timeline_entry quit = entry(FIRST);
	ASSERT_EQ(quit.track_id, qarn_track_id("kv:track:0"));
	EXPECT_TRUE(quit.has_flags(timeline_flag::Stopped | timeline_flag::Quit));
	ASSERT_FALSE(quit.playback_events.empty());
	const auto *stop = dynamic_cast<const qarn_playback_event_stop *>(quit.playback_events.events().back().get());
	ASSERT_NE(stop, nullptr);
	EXPECT_EQ(stop->reason, static_cast<int32_t>(TransitionReason::AppShutdown));
	// Within one frame of the output.
	EXPECT_NEAR(to_seconds(stop->position), HEARD, 1.0 / 44100);
}

// The session's quit at the end of the song, asked while music plays: the
// playing track goes on alone, and its end quits the player.
TEST_F(playback_reconcile_test, AQuitAtTheEndOfTheSongLetsThePlayingTrackEndThenQuits)
{
	start_with_tracks();
	qarn_session_interface *session = app->get_session();
	// The 0 given here is the flags value found again in quit_flags once the quit is carried out.
	session->quit_session_at_end_of_song(0, QARN_FFL);
	EXPECT_TRUE(session->quit_at_end_of_song.load());
	EXPECT_FALSE(session->should_quit(true)) << "music is playing";
	// A reconciliation is needed for the engine to drop the two tracks it has already queued.
	playback->wake();
	tick(3);
	EXPECT_EQ(script().current, FIRST);
	EXPECT_TRUE(script().queued_ids.empty()) << "nothing follows the playing track";
	EXPECT_FALSE(session->should_quit(true));

	// Becoming inactive is how the engine tells that the last track has ended, and that turns the
	// waiting quit into a real one.
	ASSERT_EQ(script().callbacks->playback_on_notify(kPlaybackNotifyBecameInactive, qarn_now(), QARN_FFL), nullptr);
	EXPECT_TRUE(session->should_quit(true));
	EXPECT_EQ(session->quit_flags.load(), 0);
}

TEST_F(playback_reconcile_test, DecoderOpenFillsTheEntryAndHandsTheEntityTagToTheTrackDatabase)
{
	start_with_tracks();
	auto *track_db = app->find<fake_track_db>();
	ASSERT_NE(track_db, nullptr);
	// An old tag to start from, so that a case which must not touch it can be told from one that
	// writes it.
	track_db->add("kv:track:0").etag = "\"old\"";
	engine_callbacks &callbacks = *script().callbacks;
	struct open_case {
		int32_t index;
		std::string content_type;
		std::string etag;
		const char *want_content_type;
		const char *want_etag;
	};
	// The cases build on each other. An empty tag leaves the stored one alone. A content type of
	// 200 characters does not fit the entry and leaves it empty instead of cut short, while the
	// tag is still taken. FIRST + 7 is not in the timeline, yet the tag arrives because the
	// database is asked by track id.
	for (const open_case &c : {open_case{FIRST, "ogg_vorbis", "", "ogg_vorbis", "\"old\""},
				   open_case{FIRST, std::string(200, 'c'), "\"new\"", "", "\"new\""},
				   open_case{FIRST + 7, "pcm", "\"other\"", "", "\"other\""}}) {
		SCOPED_TRACE(c.index);
		local_playback_payload payload;
		payload.content_type = c.content_type;
		payload.gain = 0.5f;
		payload.track_id = qarn_track_id("kv:track:0");
		payload.etag = c.etag;
		EXPECT_EQ(callbacks.local_playback_on_notify_with_payload(kLocalPlaybackDecoderOpen, payload, c.index,
									    qarn_now()),
			  nullptr);
		drain();
		if (c.index == FIRST) {
			EXPECT_STREQ(entry(FIRST).content_type, c.want_content_type);
			EXPECT_EQ(entry(FIRST).gain, 0.5f);
		}
		EXPECT_EQ(track_db->tracks["kv:track:0"].etag, c.want_etag);
	}
	// A finished prefetch brings the tag of what it stored; a failed one none.
	track_db->add("kv:track:1");
	EXPECT_EQ(callbacks.prefetch_on_done(qarn_track_id("kv:track:1"), {{}, 4096, "\"p1\""}), nullptr);
	// Comes after the good prefetch on purpose: the failure carries no tag and must not wipe out
	// the one just stored.
	EXPECT_EQ(callbacks.prefetch_on_done(qarn_track_id("kv:track:1"), {QARN_RET(FAIL_NOT_FOUND, "gone"), -1, ""}),
		  nullptr);
	drain();
	EXPECT_EQ(track_db->tracks["kv:track:1"].etag, "\"p1\"");
	// A track the database does not know is only logged.
	EXPECT_EQ(callbacks.prefetch_on_done(qarn_track_id("kv:track:9"), {{}, 4096, "\"p9\""}), nullptr);
	drain();
	// Counted and not looked up with the index operator, which would itself add the missing track
	// to the map.
	EXPECT_EQ(track_db->tracks.count("kv:track:9"), 0u);
}

TEST_F(playback_reconcile_test, TheSchedulersCallsThroughTheModuleInterfaceReachTheEngine)
{
	start_with_tracks();
	qarn_playback_interface &module = *playback;
	EXPECT_TRUE(module.is_notified_playing());
	script().position_s = 2.5;
	tick();
	EXPECT_DOUBLE_EQ(module.get_position_in_entry(), 2.5);
	script().calls.clear();
	// 7 is not a reason the interface accepts. The three ticks after it show that the refused call
	// left nothing behind that would skip later.
	EXPECT_EQ(ret_code(module.skip_tracks(1, 7)), FAIL_PARAM);
	tick(3);
	EXPECT_EQ(script().current, FIRST);
	ASSERT_EQ(module.skip_tracks(1, 0), nullptr);
	tick(3);
	EXPECT_EQ(script().calls.front(), "skip");
	EXPECT_EQ(script().current, FIRST + 1);
	EXPECT_TRUE(entry(FIRST).has_flags(timeline_flag::SkippedByUser | timeline_flag::Stopped));
	// What counts as notified playing follows the engine's own messages: this pause comes from the
	// engine side, with no set_paused before it.
	EXPECT_EQ(script().callbacks->playback_on_notify(kPlaybackNotifyPause, qarn_now(), QARN_FFL), nullptr);
	EXPECT_FALSE(module.is_notified_playing());
}

TEST_F(playback_reconcile_test, AbortAndDiscardStopsTheEngineOnceAndOnlyWhenATrackPlays)
{
	start_with_tracks();
	script().calls.clear();
	// Reason 0 marks the playing entry at once and leaves a request behind; the engine itself is
	// stopped by the next tick.
	ASSERT_EQ(playback->do_skip_with_reason(0), nullptr);
	EXPECT_TRUE(entry(FIRST).has_flags(timeline_flag::SkippedByChannel));
	tick();
	// The exact list matters: stop comes first, then the queue is cleared, and the same tick does
	// not start another track.
	EXPECT_EQ(script().calls, (std::vector<std::string>{"stop", "queue_clear"}));
	EXPECT_EQ(playback->get_current_play_pos(), -1);
	EXPECT_TRUE(script().queued.empty());
	// The request is consumed: later passes stop nothing.
	script().calls.clear();
	playback->wake();
	tick(2);
	// Only the stops are counted, since these passes may call the engine for other things.
	EXPECT_EQ(std::ranges::count(script().calls, std::string("stop")), 0);

	// With nothing playing the request only goes away.
	playback->abort_and_discard();
	tick();
	EXPECT_EQ(std::ranges::count(script().calls, std::string("stop")), 0);
	EXPECT_EQ(ret_code(playback->do_skip_with_reason(1)), FAIL_PARAM);
}

// Who asked for the immediate entry, and the skip flag expected on the entries it jumps over.
struct immediate_case {
	int32_t ondemand;
	timeline_flag passed;
};

class playback_immediate_test : public playback_reconcile_test, public testing::WithParamInterface<immediate_case> {};

TEST_P(playback_immediate_test, AnImmediateEntryMarksWhatItJumpsOverAndClearsTheEngine)
{
	start_with_tracks();
	{
		// The new entry is appended last and starts where the third one ends, 29 seconds ahead, so
		// neither its place nor its time would let it play now. The Immediate flag alone does
		// that.
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		qarn_timeline_entry now_entry = radio_entry_of("kv:track:now", timeline_flag::Immediate,
							       qarn_now() + 29 * NS_PER_SEC, 10 * NS_PER_SEC);
		now_entry.content_provider = content_provider_id::KELVANE;
		now_entry.ondemand = GetParam().ondemand;
		ASSERT_EQ(timeline->get_entries().append_entry(now_entry), nullptr);
	}
	script().calls.clear();
	playback->wake();
	tick();
	// Asserted before the indexing below; calls after these two, such as starting the new entry,
	// are left open.
	ASSERT_GE(script().calls.size(), 2u);
	EXPECT_EQ(script().calls[0], "stop");
	EXPECT_EQ(script().calls[1], "queue_clear");
	// The playing entry and the queued ones it jumps over.
	for (int32_t pos = FIRST; pos < FIRST + 3; ++pos)
		EXPECT_EQ(entry(pos).get_flags() & skipped_flags, GetParam().passed) << pos;
}

// The engine is stopped and cleared in all four cases. What differs is the mark: a queue request
// leaves SkippedByQueue, the two play-from requests leave SkippedByChannel, and an entry nobody
// asked for leaves none.
INSTANTIATE_TEST_SUITE_P(ByWhoAskedForIt, playback_immediate_test,
			 testing::Values(immediate_case{ONDEMAND_QUEUE, timeline_flag::SkippedByQueue},
					 immediate_case{ONDEMAND_PLAY_FROM, timeline_flag::SkippedByChannel},
					 immediate_case{ONDEMAND_PLAY_FROM_ANY, timeline_flag::SkippedByChannel},
					 immediate_case{ONDEMAND_NONE, timeline_flag::None}));

TEST_F(playback_reconcile_test, AFinishedTrackIsCheckedAgainstTheLengthTheTrackDatabaseKnows)
{
	start_with_tracks();
	// The database says 25 seconds while the entry in the timeline says ten, so the third track
	// shows which of the two lengths counts.
	app->find<fake_track_db>()->add("kv:track:2").duration_ms = 25000;
	struct ended_case {
		int32_t pos;
		timeline_flag flags;
		int32_t stopped_at_ms;
		const char *record;
	};
	// The first two have no length set in the database, so the entry's ten seconds count: 10000 ms
	// fits and 25000 does not. The third ends at 25000 as its database length says. An entry with
	// a skip flag, or without Played, is not checked, however early it stopped.
	for (const ended_case c : {ended_case{FIRST, timeline_flag::Played, 10000, "Track had expected duration"},
				   {FIRST + 1, timeline_flag::Played, 25000, "Track did not have expected duration"},
				   {FIRST + 2, timeline_flag::Played, 25000, "Track had expected duration"},
				   {FIRST + 2, timeline_flag::Played | timeline_flag::SkippedByUser, 1000, nullptr},
				   {FIRST + 1, timeline_flag::None, 10000, nullptr}}) {
		SCOPED_TRACE(c.pos);
		captured_log log;
		{
			const timeline_lock_scope lock = timeline->get_entries().get_lock_scope(QARN_FFL);
			// Sets the flags of the case and, through the complement, takes off the rest. Two
			// entries are used twice in the list, and flags left over from the earlier round would
			// change the result.
			ASSERT_EQ(timeline->flag_entry(c.pos, c.flags, ~c.flags, false), nullptr);
		}
		const qarn_track_id id = entry(c.pos).track_id;
		// The notification is put aside when the engine sends it and is worked off by
		// run_timeline_jobs below.
		ASSERT_EQ(script().callbacks->local_playback_on_track_notify(engine_callbacks::kLocalPlaybackNotifyStopTrack,
									      {}, id, c.pos, c.stopped_at_ms, qarn_now()),
			  nullptr);
		{
			// Only the notification, without a reconciliation after it.
			const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
			playback->run_timeline_jobs();
		}
		drain();
		// Both wordings share this part of the text, so one filter finds either record; a length
		// that fits is logged as INFO, one that does not as WARN.
		const auto checks = [&](log_severity severity) {
			std::vector<std::string> out;
			for (const std::string &text : log.texts(LOG_PLAYBACK, severity))
				if (text.find("expected duration track_id") != std::string::npos)
					out.push_back(text);
			return out;
		};
		const std::vector<std::string> info = checks(log_severity::INFO);
		const std::vector<std::string> warn = checks(log_severity::WARN);
		if (c.record == nullptr) {
			EXPECT_TRUE(info.empty() && warn.empty());
			continue;
		}
		// The other wording begins with "Track did", so the start of the expected text tells at
		// which severity to look.
		const std::vector<std::string> &found = std::string(c.record).starts_with("Track had") ? info : warn;
		ASSERT_EQ(found.size(), 1u);
		EXPECT_NE(found[0].find(c.record), std::string::npos) << found[0];
		EXPECT_NE(found[0].find(id.c_str()), std::string::npos) << found[0];
	}
}

TEST_F(playback_reconcile_test, StartedAndEndedEntriesAreCountedWithWhyTheyEnded)
{
	start_with_tracks();
	qarn_metric_families &m = app->find<qarn_metric_collector_interface>()->get_metrics().families();
	const auto ended = [&](const char *reason) {
		// Add with labels that are already there returns the existing counter, and a new one at
		// zero otherwise, so asking does not change a count.
		return m.playback_item_ended.Add({{"source", "corvo"}, {"reason", reason}}).Value();
	};
	const auto errors = [&](const char *reason) {
		return m.playback_item_error.Add({{"source", "corvo"}, {"reason", reason}}).Value();
	};
	EXPECT_EQ(m.playback_item_started.Value(), 1.0);

	// A skip by the user, a failure, then a natural end with its time.
	ASSERT_EQ(playback->skip_tracks(int64_t{1}, false), nullptr);
	tick(3);
	EXPECT_EQ(m.playback_item_started.Value(), 2.0);
	EXPECT_EQ(ended("SkippedByUser"), 1.0);
	engine_callbacks &callbacks = *script().callbacks;
	const qarn_track_id second = entry(FIRST + 1).track_id;
	// A decoder failure is followed by the stop of the same track. The pair must count as one end,
	// under DecoderFail, which is why Natural is 1 below and comes from the third track alone.
	for (const auto what : {engine_callbacks::kLocalPlaybackDecoderFailed, engine_callbacks::kLocalPlaybackNotifyStopTrack})
		ASSERT_EQ(callbacks.local_playback_on_track_notify(what, QARN_RET(FAIL_DECODER_READ, "bad bytes"), second,
								   FIRST + 1, 3000, qarn_now()),
			  nullptr);
	const qarn_track_id third = entry(FIRST + 2).track_id;
	// No error and no skip, so this is a natural end; its 9500 ms are the 9.5 seconds in the sum
	// below.
	ASSERT_EQ(callbacks.local_playback_on_track_notify(engine_callbacks::kLocalPlaybackNotifyStopTrack, {}, third,
							   FIRST + 2, 9500, qarn_now()),
		  nullptr);
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		playback->run_timeline_jobs();
	}
	EXPECT_EQ(ended("DecoderFail"), 1.0);
	EXPECT_EQ(errors("DecoderFail"), 1.0);
	// A skip by the user is an end but not an error, so it has to stay out of the second family.
	EXPECT_EQ(errors("SkippedByUser"), 0.0);
	EXPECT_EQ(ended("Natural"), 1.0);
	EXPECT_NEAR(m.played_seconds.Value(),
		    to_seconds(entry(FIRST).played_time + entry(FIRST + 1).played_time) + 9.5, 1e-6);
}

namespace {

// The timeline holds the playing entry; what follows comes from the
// scheduler's future, which the test changes under the engine's queue.
class reconcile_future_test : public playback_reconcile_test {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table modules = table();
		qarn_register(modules, fake_future_provider_descriptor);
		return modules;
	}

	// kv:track:0 playing since a second ago, kv:track:1 and kv:track:2 in
	// the future and queued in the engine after it.
	void start_with_future(const std::vector<std::string> &upcoming = {"kv:track:1", "kv:track:2"})
	{
		start();
		provider = app->find<fake_future_provider>();
		ASSERT_NE(provider, nullptr);
		const time_point_ns now = qarn_now();
		{
			const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
			ASSERT_EQ(timeline->get_entries().append_entry(kelvane_entry("kv:track:0", now - NS_PER_SEC)), nullptr);
		}
		{
			const timeline_lock_scope scope = provider->future.get_lock_scope(QARN_FFL);
			// Leaves the future beginning at FIRST + 1, right after the one entry in the timeline,
			// so a position means the same track on both sides.
			provider->future.drop_front(1);
			// The first upcoming track starts nine seconds ahead, where the playing one ends, and
			// the others follow ten seconds apart.
			for (size_t i = 0; i < upcoming.size(); ++i)
				ASSERT_EQ(provider->future.append_entry(kelvane_entry(
						  upcoming[i], now + static_cast<int64_t>(9 + 10 * i) * NS_PER_SEC)),
					  nullptr);
		}
		tick(3);
	}
	static qarn_timeline_entry kelvane_entry(const std::string &id, time_point_ns start)
	{
		qarn_timeline_entry entry = radio_entry_of(id, timeline_flag::None, start, 10 * NS_PER_SEC);
		entry.content_provider = content_provider_id::KELVANE;
		return entry;
	}
	void change_future(int32_t pos, const std::function<void(qarn_timeline_entry &)> &change)
	{
		// Changes the entry in place under the future's lock, as the scheduler might between two
		// passes. The engine is not told, which leaves the drift for the next reconciliation to
		// find. A missing position ends this helper with a failure, but not the test that called
		// it.
		const timeline_lock_scope scope = provider->future.get_lock_scope(QARN_FFL);
		qarn_timeline_entry *e = provider->future.get(pos);
		ASSERT_NE(e, nullptr) << pos;
		change(*e);
	}
	// The outcomes of the passes of one tick, in order.
	static std::vector<std::string> outcomes(captured_log &log)
	{
		std::vector<std::string> out;
		// Other playback records are written in the same tick, so a record has to carry the tag
		// and begin with the reconciliation's prefix.
		for (const captured_log::record &r : log.records())
			if ((r.tags & LOG_PLAYBACK) != 0 && r.text.starts_with("reconcile:"))
				out.push_back(r.text);
		return out;
	}

	fake_future_provider *provider = nullptr;
};

// Declared ahead so that the case below can hold a function taking the fixture, while the fixture
// in turn takes the case as its parameter.
class reconcile_outcome_test;

// One drift: what is changed behind the engine's back, what the reconciliation calls it, and what
// the queue holds when the tick is over. The name becomes part of the test's name, so it may hold
// nothing but letters, digits and underscores.
struct outcome_case {
	const char *name;
	std::function<void(reconcile_outcome_test &)> change;
	// The first pass's outcome text, after "with ".
	const char *outcome;
	// The next pass's outcome, where the first one emptied the queue.
	const char *then;
	// The state at the end of the whole tick, so it includes what a second pass has put back.
	std::vector<std::string> queued_after;
};

// The using declarations open up protected members, because the change functions are plain lambdas
// outside the class and could not reach them otherwise.
class reconcile_outcome_test : public reconcile_future_test, public testing::WithParamInterface<outcome_case> {
public:
	using reconcile_future_test::change_future;
	using reconcile_future_test::provider;
	using reconcile_future_test::script;
	qarn_session_interface *session() { return app->get_session(); }
	void stop_queue_for_test()
	{
		// The value is stored before the event goes out, so a handler that reads the setting finds
		// it already changed.
		app->get_config().set_bool(config_level::RUNTIME, true, "playback", "test_stop_queue", nullptr);
		ASSERT_EQ(app->fire_event(qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL,
						     qarn_event_config_key{"playback.test_stop_queue"}}),
			  nullptr);
		drain();
	}
	void flag_timeline(int32_t pos, timeline_flag flags)
	{
		// Adds the flags and takes none off, so the marks of a playing entry stay in place.
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		ASSERT_EQ(timeline->flag_entry(pos, flags, timeline_flag::None, false), nullptr);
	}
};

TEST_P(reconcile_outcome_test, EachDriftBetweenEngineAndFutureEndsInItsNamedOutcome)
{
	start_with_future();
	ASSERT_EQ(script().current, FIRST);
	ASSERT_EQ(script().queued_ids, (std::vector<std::string>{"kv:track:1", "kv:track:2"}));
	// Created after the settled start, so the passes that filled the queue are not among those
	// counted.
	captured_log log;
	GetParam().change(*this);
	playback->wake();
	tick();
	// A tick can hold more than one pass: where an outcome has a follow-up, the pass after it runs
	// in the same tick. A case without one demands exactly one pass.
	const std::vector<std::string> passes = outcomes(log);
	ASSERT_FALSE(passes.empty());
	EXPECT_NE(passes[0].find(std::string(" with ") + GetParam().outcome), std::string::npos) << passes[0];
	if (GetParam().then != nullptr) {
		ASSERT_GE(passes.size(), 2u);
		EXPECT_NE(passes[1].find(GetParam().then), std::string::npos) << passes[1];
	} else {
		EXPECT_EQ(passes.size(), 1u) << "an outcome that left the queue alone ends the tick";
	}
	EXPECT_EQ(script().queued_ids, GetParam().queued_after);
	// What the engine holds, the timeline holds at the same positions.
	for (size_t i = 0; i < script().queued.size(); ++i)
		EXPECT_EQ(entry(script().queued[i]).track_id, qarn_track_id(script().queued_ids[i])) << i;
}

// The cases with a second text clear the queue and look again at once, so the engine is not left
// without its next track until a later tick. The others either leave the queue as it is or stop
// filling it on purpose.
INSTANTIATE_TEST_SUITE_P(
	Drifts, reconcile_outcome_test,
	testing::Values(
		outcome_case{"UpcomingTrackReplaced",
			     [](reconcile_outcome_test &t) {
				     // Position 1002 is the playing 1000 plus the relative place 2. The queue is
				     // cleared and refilled from the future in the same tick, so the engine ends
				     // with the first track again and the new one behind it.
				     t.change_future(FIRST + 2, [](qarn_timeline_entry &e) { e.track_id = qarn_track_id("kv:track:x"); });
			     },
			     "ReconcileState22: Upcoming track changed from 'kv:track:2' to 'kv:track:x' at 1002"
			     "(relative_queue_pos: 2), clearing queue.",
			     "Stage26",
			     {"kv:track:1", "kv:track:x"}},
		outcome_case{"UpcomingProviderChanged",
			     [](reconcile_outcome_test &t) {
				     // The nearest upcoming entry now belongs to another provider than the playing
				     // one. The queue stays empty: the track after it is not pulled forward past
				     // the change.
				     t.change_future(FIRST + 1, [](qarn_timeline_entry &e) {
					     e.content_provider = content_provider_id::VADURID;
				     });
			     },
			     "ReconcileState23: Upcoming track content_provider changed from kelvane to vadurid, clearing "
			     "queue",
			     "ReconcileState19",
			     {}},
		outcome_case{"UpcomingMetadataMissing",
			     [](reconcile_outcome_test &t) { t.script().refuse_metadata_at = 2; },
			     "ReconcileState21: failed to get the meta data of relative_queue_pos=2",
			     nullptr,
			     {"kv:track:1", "kv:track:2"}},
		outcome_case{"AfterPauseWithTheEngineHoldingMore",
			     [](reconcile_outcome_test &t) {
				     // A track marked to come after a pause may not be queued behind the one
				     // before it, so after the clearing just the first upcoming track goes back.
				     t.change_future(FIRST + 2,
						     [](qarn_timeline_entry &e) { e.set_flags(timeline_flag::AfterPause); });
			     },
			     "ReconcileState25: No upcoming track scheduled, but there is a track in queue. Clearing...",
			     "ReconcileState18",
			     {"kv:track:1"}},
		outcome_case{"FutureNotApplicable",
			     [](reconcile_outcome_test &t) { t.provider->applicable.store(false); },
			     "ReconcileState17: the future needs to be rescheduled",
			     nullptr,
			     {"kv:track:1", "kv:track:2"}},
		outcome_case{"PlayingTrackChanged",
			     [](reconcile_outcome_test &t) { t.script().current_id = "kv:track:other"; },
			     "ReconcileState15: metadata_check and track_id mismatch",
			     "ReconcileState8",
			     {}},
		outcome_case{"PlayingTrackMetadataMissing",
			     [](reconcile_outcome_test &t) { t.script().refuse_metadata_at = 0; },
			     "ReconcileState16: metadata_status is not OK",
			     nullptr,
			     {"kv:track:1", "kv:track:2"}},
		outcome_case{"QuitAtEndOfSong",
			     [](reconcile_outcome_test &t) {
				     t.session()->quit_at_end_of_song.store(true);
			     },
			     "ReconcileState4: about to quit || reinit at end of song with play_pos=1000",
			     nullptr,
			     {}},
		outcome_case{"ReinitAtEndOfSongWhilePlaying",
			     [](reconcile_outcome_test &t) { t.session()->reinit_at_end_of_song.store(true); },
			     "ReconcileState4: about to quit || reinit at end of song with play_pos=1000",
			     nullptr,
			     {}},
		outcome_case{"ReinitAtEndOfSongWhileNotPlaying",
			     [](reconcile_outcome_test &t) {
				     t.session()->reinit_at_end_of_song.store(true);
				     // The pause message makes the player count as not playing. That leads to
				     // state 3 instead of 4, and the queue is left alone.
				     ASSERT_EQ(t.script().callbacks->playback_on_notify(kPlaybackNotifyPause, qarn_now(),
											QARN_FFL),
					       nullptr);
			     },
			     "ReconcileState3: reinit at end of song with play_pos=1000",
			     nullptr,
			     {"kv:track:1", "kv:track:2"}},
		outcome_case{"StopQueueForTest",
			     [](reconcile_outcome_test &t) { t.stop_queue_for_test(); },
			     "ReconcileState2: test_stop_queue flag for testing is set to true",
			     nullptr,
			     {}},
		outcome_case{"EveryEntryFromThePlayingOneOnRefused",
			     [](reconcile_outcome_test &t) {
				     // The playing entry and both upcoming ones count as refused, so no candidate
				     // is left while the engine still holds tracks; it is emptied and stays so.
				     t.flag_timeline(FIRST, timeline_flag::FailNotifyQueue);
				     for (const int32_t pos : {FIRST + 1, FIRST + 2})
					     t.change_future(pos, [](qarn_timeline_entry &e) {
						     e.set_flags(timeline_flag::FailNotifyQueue);
					     });
			     },
			     "ReconcileState13: No track to play was found, but engine is not empty",
			     "ReconcileState7",
			     {}}),
	[](const testing::TestParamInfo<outcome_case> &info) { return std::string(info.param.name); });

} // namespace

TEST_F(reconcile_future_test, AFutureEntryTheEngineRefusesLeavesTheFutureAndTheNextTakesItsPlace)
{
	start_with_future();
	script().refused_ids = {"kv:track:bad"};
	{
		const timeline_lock_scope scope = provider->future.get_lock_scope(QARN_FFL);
		const time_point_ns later = qarn_now() + 30 * NS_PER_SEC;
		// Appended at 1003 with a good track behind it at 1004, so the refusal comes in the middle
		// of filling the queue.
		ASSERT_EQ(provider->future.append_entry(kelvane_entry("kv:track:bad", later)), nullptr);
		ASSERT_EQ(provider->future.append_entry(kelvane_entry("kv:track:3", later + 10 * NS_PER_SEC)), nullptr);
	}
	captured_log log;
	playback->wake();
	tick();
	EXPECT_EQ(script().queued_ids, (std::vector<std::string>{"kv:track:1", "kv:track:2", "kv:track:3"}));
	// The refused entry leaves no gap: the next one moves down from 1004 to 1003, and a single
	// tick is enough for it.
	EXPECT_EQ(script().queued, (std::vector<int32_t>{FIRST + 1, FIRST + 2, FIRST + 3}));
	EXPECT_EQ(entry(FIRST + 3).track_id, qarn_track_id("kv:track:3"));
	{
		const timeline_lock_scope scope = provider->future.get_lock_scope(QARN_FFL);
		// The track now stands at 1003, so 1004 is the position just past the end of the future.
		EXPECT_EQ(provider->future.get_last_play_pos(), FIRST + 4);
		EXPECT_EQ(provider->future.get(FIRST + 3)->track_id, qarn_track_id("kv:track:3"));
	}
	const std::vector<std::string> errors = log.texts(LOG_CORVO, log_severity::ERROR);
	// One refusal gives one error. The entry is gone from the future afterwards, so a later pass
	// does not run into it again.
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_NE(errors[0].find("Unable to queue track queue_pos: 1003 'kv:track:bad'"), std::string::npos) << errors[0];
}

TEST_F(playback_reconcile_test, AnEntryStartingMoreThanFiveSecondsAheadIsWarnedAbout)
{
	start_with_tracks();
	const time_point_ns start = entry(FIRST).playback_start;
	// The limit itself is still fine: exactly five seconds ahead gives no warning, one nanosecond
	// more does.
	const std::pair<time_point_ns, bool> cases[] = {{start - 5 * NS_PER_SEC, false}, {start - 5 * NS_PER_SEC - 1, true}};
	for (const auto &[now, warned] : cases) {
		SCOPED_TRACE(warned);
		captured_log log;
		// The time is handed in, so the clock can stay where it is and the same started entry
		// serves both cases.
		EXPECT_TRUE(playback->reconcile_with_timeline(now));
		size_t found = 0;
		for (const std::string &text : log.texts(LOG_PLAYBACK, log_severity::WARN))
			found += text.find("playback_start starts in the future (weird)") != std::string::npos ? 1 : 0;
		EXPECT_EQ(found, warned ? 1u : 0u);
	}
}

TEST_F(playback_reconcile_test, ReconciliationsFromFiveSecondsOnPostOneTrackCheckAtATime)
{
	start_with_tracks();
	const auto scans = [](captured_log &log) {
		size_t n = 0;
		for (const std::string &text : log.texts(LOG_PLAYBACK, log_severity::DEBUG))
			n += text.starts_with("Need to check ") ? 1 : 0;
		return n;
	};
	// The first locked reconciliation came with one of the three ticks.
	const time_point_ns last_tick = playback->clock;
	const time_point_ns wall = qarn_now();
	captured_log log;
	// Whichever of the three ticks reconciled first, the earliest of them came two TICKs before
	// the last. Three TICKs back plus five seconds is therefore short of five seconds since that
	// pass, and no check may be posted.
	playback->clock = last_tick - 3 * qarn_playback::TICK + 5 * NS_PER_SEC;
	EXPECT_TRUE(playback->reconcile_with_timeline(wall));
	drain();
	EXPECT_EQ(scans(log), 0u);
	// Two before the loop runs: one scan. The wall clock set back a day
	// changes nothing.
	playback->clock = last_tick + 5 * NS_PER_SEC + 1;
	// Both passes are past the five seconds, but the first one's check still waits in the loop, so
	// the second must not post another.
	EXPECT_TRUE(playback->reconcile_with_timeline(wall - 24 * 3600 * NS_PER_SEC));
	EXPECT_TRUE(playback->reconcile_with_timeline(wall - 24 * 3600 * NS_PER_SEC));
	drain();
	EXPECT_EQ(scans(log), 1u);
	// One more TICK is enough for the next check once the earlier one has run; the five seconds
	// are waited out once and do not start again.
	playback->clock += qarn_playback::TICK;
	EXPECT_TRUE(playback->reconcile_with_timeline(wall));
	drain();
	EXPECT_EQ(scans(log), 2u);
}

TEST_F(reconcile_future_test, AFutureHeldElsewhereCountsAsNoLockAndIsWarnedAboutAfterTenSeconds)
{
	start_with_future();
	std::promise<void> held;
	std::promise<void> release;
	// A second thread is needed because the lock is recursive: held by the test's own thread it
	// would not stand in the way.
	std::thread holder([&] {
		const timeline_lock_scope scope = provider->future.get_lock_scope(QARN_FFL);
		held.set_value();
		release.get_future().wait();
	});
	// Waits until the other thread really has the lock; without this the first reconciliation
	// could still get it.
	held.get_future().wait();
	const time_point_ns now = qarn_now();
	captured_log log;
	// The total is shared by the whole process and may already have grown in other tests, so the
	// difference is compared.
	const int64_t failed_before = qarn_playback::lock_fail_total();
	EXPECT_FALSE(playback->reconcile_with_timeline(now));
	// Eleven seconds after the first refusal, by the time handed in, which is past the ten after
	// which a warning is due; the first refusal alone logs none.
	EXPECT_FALSE(playback->reconcile_with_timeline(now + 11 * NS_PER_SEC));
	// The timeline's lock was given back with the future's refusal (asked
	// from another thread: the lock is recursive).
	const bool timeline_free = std::async(std::launch::async, [&] {
					   // A wait of 0 makes this a plain question that cannot block, and a lock
					   // that was got is given back at once.
					   const bool got = timeline->get_entries().try_lock_for(QARN_FFL, 0);
					   if (got)
						   timeline->get_entries().unlock(QARN_FFL);
					   return got;
				   }).get();
	EXPECT_TRUE(timeline_free);
	// Has to come before the join, as the other thread waits for it while holding the lock.
	release.set_value();
	holder.join();
	const std::vector<std::string> warnings = log.texts(LOG_CORVO, log_severity::WARN);
	ASSERT_EQ(warnings.size(), 1u);
	// Matched up to the decimal point, since the fraction depends on when the waiting began.
	EXPECT_TRUE(warnings[0].starts_with("did not lock for 11.")) << warnings[0];
	EXPECT_TRUE(warnings[0].ends_with(", tried 1 times")) << warnings[0];
	EXPECT_TRUE(playback->reconcile_with_timeline(now + 12 * NS_PER_SEC));
	// The lock taken at last resets the count, not the running total.
	EXPECT_EQ(qarn_playback::lock_fail_total() - failed_before, 2);
}
