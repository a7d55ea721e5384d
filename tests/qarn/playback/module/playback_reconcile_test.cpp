// The timeline in step with the scripted engine: the entry to play and the
// upcoming ones are queued, track notifications mark the entries, skips and
// pauses reach the engine.

#include "qarn/playback/playback_event.h"
#include "qarn/timeline/play_context.h"
#include "tests/qarn/playback/module/playback_fixture.h"
#include "qarn/metric_collector.h"
#include "tests/support/captured_log.h"

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr int32_t FIRST = 1000;

class playback_reconcile_test : public playback_fixture {
protected:
	// Three ten-second tracks, the first playing since a second ago.
	void start_with_tracks()
	{
		start();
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
	playback->wake();
	tick(3);
	EXPECT_EQ(script().calls.size(), calls);
}

TEST_F(playback_reconcile_test, SkipStopsTheTrackAsSkippedByUser)
{
	start_with_tracks();
	ASSERT_EQ(playback->skip_tracks(int64_t{1}, false), nullptr);
	tick(3);
	EXPECT_EQ(script().current, FIRST + 1);
	const qarn_timeline_entry skipped = entry(FIRST);
	EXPECT_TRUE(skipped.has_flags(timeline_flag::Stopped | timeline_flag::SkippedByUser));
	EXPECT_FALSE(skipped.has_flags(timeline_flag::Skip)) << "the request is consumed";
	ASSERT_FALSE(skipped.playback_events.empty());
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
		EXPECT_EQ(ret_code(playback->do_skip_tracks(c.count, false)), c.code);
		EXPECT_FALSE(entry(FIRST).has_flags(timeline_flag::Skip));
	}
	// A huge count ends at the timeline's end instead of overflowing.
	for (const int64_t count : {int64_t{INT32_MAX}, INT64_MAX}) {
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

TEST_F(playback_reconcile_test, EmptyTimelineStopsExpectingPlayback)
{
	start();
	playback->set_expect_playback(true, "test", QARN_FFL);
	tick(3);
	EXPECT_NE(playback->get_engine(), nullptr);
	EXPECT_FALSE(playback->get_expect_playback());
	EXPECT_TRUE(script().queued.empty());
}

TEST_F(playback_reconcile_test, DecoderOpenFillsTheEntryAndHandsTheEntityTagToTheTrackDatabase)
{
	start_with_tracks();
	auto *track_db = app->find<fake_track_db>();
	ASSERT_NE(track_db, nullptr);
	track_db->add("kv:track:0").etag = "\"old\"";
	engine_callbacks &callbacks = *script().callbacks;
	struct open_case {
		int32_t index;
		std::string content_type;
		std::string etag;
		const char *want_content_type;
		const char *want_etag;
	};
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
	EXPECT_EQ(callbacks.prefetch_on_done(qarn_track_id("kv:track:1"), {QARN_RET(FAIL_NOT_FOUND, "gone"), -1, ""}),
		  nullptr);
	drain();
	EXPECT_EQ(track_db->tracks["kv:track:1"].etag, "\"p1\"");
	// A track the database does not know is only logged.
	EXPECT_EQ(callbacks.prefetch_on_done(qarn_track_id("kv:track:9"), {{}, 4096, "\"p9\""}), nullptr);
	drain();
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
	EXPECT_EQ(ret_code(module.skip_tracks(1, 7)), FAIL_PARAM);
	tick(3);
	EXPECT_EQ(script().current, FIRST);
	ASSERT_EQ(module.skip_tracks(1, 0), nullptr);
	tick(3);
	EXPECT_EQ(script().calls.front(), "skip");
	EXPECT_EQ(script().current, FIRST + 1);
	EXPECT_TRUE(entry(FIRST).has_flags(timeline_flag::SkippedByUser | timeline_flag::Stopped));
	EXPECT_EQ(script().callbacks->playback_on_notify(kPlaybackNotifyPause, qarn_now(), QARN_FFL), nullptr);
	EXPECT_FALSE(module.is_notified_playing());
}

TEST_F(playback_reconcile_test, AbortAndDiscardStopsTheEngineOnceAndOnlyWhenATrackPlays)
{
	start_with_tracks();
	script().calls.clear();
	ASSERT_EQ(playback->do_skip_with_reason(0), nullptr);
	EXPECT_TRUE(entry(FIRST).has_flags(timeline_flag::SkippedByChannel));
	tick();
	EXPECT_EQ(script().calls, (std::vector<std::string>{"stop", "queue_clear"}));
	EXPECT_EQ(playback->get_current_play_pos(), -1);
	EXPECT_TRUE(script().queued.empty());
	// The request is consumed: later passes stop nothing.
	script().calls.clear();
	playback->wake();
	tick(2);
	EXPECT_EQ(std::ranges::count(script().calls, std::string("stop")), 0);

	// With nothing playing the request only goes away.
	playback->abort_and_discard();
	tick();
	EXPECT_EQ(std::ranges::count(script().calls, std::string("stop")), 0);
	EXPECT_EQ(ret_code(playback->do_skip_with_reason(1)), FAIL_PARAM);
}

struct immediate_case {
	int32_t ondemand;
	timeline_flag passed;
};

class playback_immediate_test : public playback_reconcile_test, public testing::WithParamInterface<immediate_case> {};

TEST_P(playback_immediate_test, AnImmediateEntryMarksWhatItJumpsOverAndClearsTheEngine)
{
	start_with_tracks();
	{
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
	ASSERT_GE(script().calls.size(), 2u);
	EXPECT_EQ(script().calls[0], "stop");
	EXPECT_EQ(script().calls[1], "queue_clear");
	// The playing entry and the queued ones it jumps over.
	for (int32_t pos = FIRST; pos < FIRST + 3; ++pos)
		EXPECT_EQ(entry(pos).get_flags() & skipped_flags, GetParam().passed) << pos;
}

INSTANTIATE_TEST_SUITE_P(ByWhoAskedForIt, playback_immediate_test,
			 testing::Values(immediate_case{ONDEMAND_QUEUE, timeline_flag::SkippedByQueue},
					 immediate_case{ONDEMAND_PLAY_FROM, timeline_flag::SkippedByChannel},
					 immediate_case{ONDEMAND_PLAY_FROM_ANY, timeline_flag::SkippedByChannel},
					 immediate_case{ONDEMAND_NONE, timeline_flag::None}));

TEST_F(playback_reconcile_test, AFinishedTrackIsCheckedAgainstTheLengthTheTrackDatabaseKnows)
{
	start_with_tracks();
	app->find<fake_track_db>()->add("kv:track:2").duration_ms = 25000;
	struct ended_case {
		int32_t pos;
		timeline_flag flags;
		int32_t stopped_at_ms;
		const char *record;
	};
	for (const ended_case c : {ended_case{FIRST, timeline_flag::Played, 10000, "Track had expected duration"},
				   {FIRST + 1, timeline_flag::Played, 25000, "Track did not have expected duration"},
				   {FIRST + 2, timeline_flag::Played, 25000, "Track had expected duration"},
				   {FIRST + 2, timeline_flag::Played | timeline_flag::SkippedByUser, 1000, nullptr},
				   {FIRST + 1, timeline_flag::None, 10000, nullptr}}) {
		SCOPED_TRACE(c.pos);
		captured_log log;
		ASSERT_EQ(timeline->flag_entry(c.pos, c.flags, ~c.flags, false), nullptr);
		const qarn_track_id id = entry(c.pos).track_id;
		ASSERT_EQ(script().callbacks->local_playback_on_track_notify(engine_callbacks::kLocalPlaybackNotifyStopTrack,
									      {}, id, c.pos, c.stopped_at_ms, qarn_now()),
			  nullptr);
		{
			// Only the notification, without a reconciliation after it.
			const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
			playback->run_timeline_jobs();
		}
		drain();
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
		const std::vector<std::string> &found = std::string(c.record).starts_with("Track had") ? info : warn;
		ASSERT_EQ(found.size(), 1u);
		EXPECT_NE(found[0].find(c.record), std::string::npos) << found[0];
		EXPECT_NE(found[0].find(id.c_str()), std::string::npos) << found[0];
	}
}

TEST_F(playback_reconcile_test, StartedAndEndedEntriesAreCountedWithWhyTheyEnded)
{
	start_with_tracks();
	metric_families &m = app->find<qarn_metric_collector_interface>()->get_metrics().families();
	const auto ended = [&](const char *reason) {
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
	for (const auto what : {engine_callbacks::kLocalPlaybackDecoderFailed, engine_callbacks::kLocalPlaybackNotifyStopTrack})
		ASSERT_EQ(callbacks.local_playback_on_track_notify(what, QARN_RET(FAIL_DECODER_READ, "bad bytes"), second,
								   FIRST + 1, 3000, qarn_now()),
			  nullptr);
	const qarn_track_id third = entry(FIRST + 2).track_id;
	ASSERT_EQ(callbacks.local_playback_on_track_notify(engine_callbacks::kLocalPlaybackNotifyStopTrack, {}, third,
							   FIRST + 2, 9500, qarn_now()),
		  nullptr);
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		playback->run_timeline_jobs();
	}
	EXPECT_EQ(ended("DecoderFail"), 1.0);
	EXPECT_EQ(errors("DecoderFail"), 1.0);
	EXPECT_EQ(errors("SkippedByUser"), 0.0);
	EXPECT_EQ(ended("Natural"), 1.0);
	EXPECT_NEAR(m.played_seconds.Value(),
		    to_seconds(entry(FIRST).played_time + entry(FIRST + 1).played_time) + 9.5, 1e-6);
}
