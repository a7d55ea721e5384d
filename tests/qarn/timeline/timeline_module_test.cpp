/*
 * Tests the timeline as a module of a started application: validation, the closing of interrupted
 * plays, played times, change marks for the session save, trimming into the unscrobbled store, and
 * restarts. A new window numbers its entries from 1000, so the first append is position 1000 and
 * the literals below follow the order of the appends. Work that the timeline posts takes effect
 * only when the application loop runs, which is why many checks come after drain(). Operations on
 * entries are called under the timeline lock, taken by a scope. The restart tests keep the last
 * saved session file and start a second application from it.
 */
#include "qarn/timeline/timeline.h"

#include "proto-util/delimited.h"
#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/session_file.h"
#include "tests/qarn/timeline/timeline_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"
#include "tests/support/killed_life.h"
#include "tests/support/log_search.h"

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <thread>

using namespace qarn;
using namespace qarn::test;
using enum timeline_flag;

namespace {

// Records what the validation asks of its task.
class recording_task final : public qarn_task_interface {
public:
	// The one call whose argument is kept; the other setters ignore theirs and the getters give
	// fixed answers, enough to satisfy the interface.
	void set_next_period(duration_ns period) override { next_period = period; }
	void set_next_delays(duration_ns, duration_ns) override {}
	void set_next_delays_and_jitter(duration_ns, duration_ns, double) override {}
	time_point_ns get_next_run() const override { return 0; }
	time_point_ns get_last_run() const override { return 0; }
	ret_t get_last_result() const override { return {}; }
	bool is_running() const override { return true; }

	// Zero stands for "no further run asked for", so the test puts it back to zero before a run
	// whose request it wants to see.
	duration_ns next_period = 0;
};

// Another thread's 10 ms try of the timeline lock, as the playback thread makes it.
bool playback_thread_gets_lock(qarn_timeline_entries &window)
{
	// A thread of its own is needed: the lock nests for the thread that holds it, so a try from
	// the test's thread would succeed and prove nothing. The unlock has to come from the same
	// thread as the lock, hence inside the lambda.
	return std::async(std::launch::async, [&window] {
		       const bool locked = window.try_lock_for(QARN_FFL, 10 * NS_PER_MS);
		       if (locked)
			       window.unlock(QARN_FFL);
		       return locked;
	       }).get();
}

using TimelineModule = timeline_fixture;

} // namespace

TEST_F(TimelineModule, ValidationChecksTheNewestFinishedEntryOncePerRun)
{
	// Position 1000 is validated already, 1001 and 1002 hold the same finished track, and 1003 has
	// started but not stopped, so it is not yet a candidate.
	append(radio_entry_of("a", Started | Stopped | Validated));
	append(radio_entry_of("t", Started | Stopped, qarn_now() - 8 * NS_PER_MINUTE));
	append(radio_entry_of("t", Started | Stopped, qarn_now() - 4 * NS_PER_MINUTE));
	append(radio_entry_of("c", Started));
	// The appends may have marked the session as changed; clearing the mark shows what the
	// validation adds.
	app->get_session()->dirty.store(0);

	test::captured_log logs;
	recording_task task;
	ASSERT_EQ(timeline->validate_step(&task), nullptr);
	// The newest candidate is 1002. Its neighbour 1001 is the same track, so it is flagged as
	// violated as well as validated, while 1001 itself waits for the next run.
	EXPECT_EQ(entries().get(1002)->get_flags(), Started | Stopped | Validated | Violated);
	EXPECT_FALSE(entries().get(1001)->has_flags(Validated));
	EXPECT_EQ(task.next_period, NS_PER_SEC);
	EXPECT_EQ(app->get_session()->dirty.load(), 1);
	EXPECT_EQ(count_containing(logs, "Timeline duplication violation duplication_side_by_side"), 1u);
	const std::string metrics = app->find<qarn_metric_collector_interface>()->get_metrics().serialize();
	EXPECT_NE(metrics.find("corvo_timeline_violations{type=\"duplication_side_by_side\"} 1"), std::string::npos);
	// A kind of violation that has not occurred is exported too, with the count 0.
	EXPECT_NE(metrics.find("corvo_timeline_violations{type=\"dmca_album_back_to_back\"} 0"), std::string::npos);

	// The next run checks 1001, then nothing is left and it does not ask again.
	task.next_period = 0;
	ASSERT_EQ(timeline->validate_step(&task), nullptr);
	EXPECT_EQ(entries().get(1001)->get_flags(), Started | Stopped | Validated);
	EXPECT_EQ(task.next_period, NS_PER_SEC);
	task.next_period = 0;
	// The second run still asked for another one, since a run looks at one entry and does not look
	// ahead. This third run finds no candidate and leaves the period alone.
	ASSERT_EQ(timeline->validate_step(&task), nullptr);
	EXPECT_EQ(task.next_period, 0);
	// The task itself is registered and due.
	EXPECT_NE(app->find<qarn_task_manager_interface>()->get_task(qarn_timeline::VALIDATE_TASK), nullptr);
}

TEST_F(TimelineModule, PlaybackResetClosesTheEntryThatWasPlaying)
{
	qarn_timeline_entry playing =
		radio_entry_of("p", Started | TransitionStarted | Pending | Playing, 0, 180 * NS_PER_SEC);
	playing.played_time = 90 * NS_PER_SEC;
	// One entry for each case: 1000 in transition but never started, 1001 started and not stopped,
	// 1002 finished with a leftover Pending.
	append(radio_entry_of("t", TransitionStarted));
	append(playing);
	append(radio_entry_of("d", Started | Stopped | Pending));

	test::captured_log logs;
	{
		// playback_reset changes entries in place, so it is called with the timeline lock held.
		const timeline_lock_scope scope = entries().get_lock_scope(QARN_FFL);
		timeline->playback_reset();
	}
	EXPECT_EQ(entries().get(1000)->get_flags(), None);
	// The interrupted play gains Stopped, Quit and ScrobblePending and loses Pending and Playing.
	// TransitionStarted stays here, unlike on 1000, because this entry did start.
	EXPECT_EQ(entries().get(1001)->get_flags(),
		  Started | TransitionStarted | Stopped | Quit | ScrobblePending);
	EXPECT_EQ(entries().get(1002)->get_flags(), Started | Stopped);
	const auto &events = entries().get(1001)->playback_events.events();
	ASSERT_EQ(events.size(), 1u);
	const auto *stop = dynamic_cast<const qarn_playback_event_stop *>(events[0].get());
	ASSERT_NE(stop, nullptr);
	EXPECT_EQ(stop->reason, static_cast<int32_t>(TransitionReason::AppShutdown));
	// The stop is placed at the played time, the last position known, and not at the track's
	// duration.
	EXPECT_EQ(stop->position, 90 * NS_PER_SEC);
	EXPECT_FALSE(stop->reply_to.has_value());

	EXPECT_EQ(logs.texts(LOG_TIMELINE, log_severity::INFO),
		  std::vector<std::string>{"Clearing FLAG_TRANSITION on timeline entry that was not started during a "
					   "playback_reset."});
	EXPECT_EQ(logs.texts(LOG_TIMELINE, log_severity::NOTICE),
		  std::vector<std::string>{"Adding FLAG_QUIT on timeline entry that was started and never stopt during a "
					   "playback_reset, timeline_reason: Quit track_id: p, played_time: 90.00, "
					   "track_duration: 180.00, (50 %)"});

	// A zero duration gives 0 %.
	append(radio_entry_of("z", Started));
	logs.clear();
	{
		const timeline_lock_scope scope = entries().get_lock_scope(QARN_FFL);
		timeline->playback_reset();
	}
	EXPECT_NE(first_containing(logs, "track_id: z").find("(0 %)"), std::string::npos);

	// A stored entry's times may be anything: the share still reads.
	qarn_timeline_entry stored = radio_entry_of("huge", Started, 0, 1);
	// A duration of 1 ns against the largest played time: the true percentage does not fit 64
	// bits, so the text shows a bounded number instead of an overflowed one.
	stored.played_time = std::numeric_limits<int64_t>::max();
	append(stored);
	logs.clear();
	{
		const timeline_lock_scope scope = entries().get_lock_scope(QARN_FFL);
		timeline->playback_reset();
	}
	EXPECT_NE(first_containing(logs, "track_id: huge").find("(1000000000000000 %)"), std::string::npos);
}

TEST_F(TimelineModule, PlayedTimeAndStartTimes)
{
	// Starts are 180 seconds apart with durations of 185, so neighbours overlap by 5 seconds;
	// set_playtime further down has to keep that.
	append(radio_entry_of("a", None, 0, 185 * NS_PER_SEC));
	append(radio_entry_of("b", None, 180 * NS_PER_SEC, 185 * NS_PER_SEC));
	append(radio_entry_of("c", None, 360 * NS_PER_SEC, 185 * NS_PER_SEC));
	const timeline_lock_scope lock = entries().get_lock_scope(QARN_FFL);

	struct step {
		duration_ns from, to;
		const char *record;
	};
	// The limits from both sides: 25 seconds forward is logged and exactly 20 is not, and a step
	// back is logged even at 1 second. In the last row the step of 10 is fine, but 200 exceeds 185
	// + 10.
	const step steps[] = {
		{30, 55, "played_time moved forward too fast. 30.00 to 55.00 is more than 20.00. updated from: "},
		{30, 50, nullptr},
		{30, 29, "played_time moved backwards. 30.00 to 29.00. updated from: "},
		{190, 200, "played_time overshot duration too much. 200.00 is larger than 185.00 + 10.00. updated from: "},
	};
	for (const step &s : steps) {
		// Written straight into the entry, so that setting up the old value does not itself go
		// through the checks.
		entries().get(1000)->played_time = s.from * NS_PER_SEC;
		test::captured_log logs;
		EXPECT_EQ(timeline->update_played_time(1000, s.to * NS_PER_SEC, QARN_FFL), nullptr);
		// The checks only write a log record; the reported time is stored in each case.
		EXPECT_EQ(entries().get(1000)->played_time, s.to * NS_PER_SEC);
		const auto texts = logs.texts(LOG_TIMELINE, log_severity::INFO);
		if (s.record == nullptr) {
			EXPECT_TRUE(texts.empty()) << s.to;
			continue;
		}
		ASSERT_EQ(texts.size(), 1u) << s.to;
		EXPECT_EQ(texts[0].rfind(s.record, 0), 0u) << texts[0];
		// The record names the caller's place, which arrives through the QARN_FFL argument.
		EXPECT_NE(texts[0].find("timeline_module_test.cpp"), std::string::npos) << texts[0];
	}
	// A report for a position outside the window is ignored without an error, whereas set_playtime
	// below returns one.
	EXPECT_EQ(timeline->update_played_time(1005, NS_PER_SEC, QARN_FFL), nullptr);

	// Moving 1001 from 180 to 200 moves the entry after it by the same 20 seconds, from 360 to
	// 380. The entry before it keeps its start.
	ASSERT_EQ(timeline->set_playtime(1001, 200 * NS_PER_SEC), nullptr);
	EXPECT_EQ(entries().get(1000)->playback_start, 0);
	EXPECT_EQ(entries().get(1001)->playback_start, 200 * NS_PER_SEC);
	EXPECT_EQ(entries().get(1002)->playback_start, 380 * NS_PER_SEC);
	const ret_t missing = timeline->set_playtime(1005, 0);
	ASSERT_NE(missing, nullptr);
	EXPECT_EQ(missing->get_code(), FAIL);
	EXPECT_EQ(missing->get_message(), "Entry 1005 not found");
}

// The player is killed while an entry plays: the restart closes the entry
// with the played time the session file holds and no longer calls it
// playing.
TEST_F(TimelineModule, APlayCutByAKillIsNoLongerPlayingAfterTheRestart)
{
	qarn_timeline_entry playing = radio_entry_of("p", Started | Playing | ScrobblePending | Played, 0, 180 * NS_PER_SEC);
	playing.played_time = 5 * NS_PER_SEC;
	append(playing);
	// Writes the state the restart will find; the orderly shutdown inside restart_as_after_a_kill
	// does not count, as the file saved here is put back after it.
	ASSERT_EQ(app->save(nullptr), nullptr);

	restart_as_after_a_kill();
	const qarn_timeline_entry *entry = entries().get(1000);
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry->played_time, 5 * NS_PER_SEC);
	EXPECT_TRUE(entry->has_flags(Stopped | Quit | ScrobblePending));
	EXPECT_FALSE(entry->has_flags(Playing));
	const auto &events = entry->playback_events.events();
	// Exactly one stop event: the play is closed once, by the new start.
	ASSERT_EQ(events.size(), 1u);
	const auto *stop = dynamic_cast<const qarn_playback_event_stop *>(events[0].get());
	ASSERT_NE(stop, nullptr);
	EXPECT_EQ(stop->position, 5 * NS_PER_SEC);
}

// The player is killed 40 s into a play, the clocks held: the session file
// of the periodic save holds how far it played, not the length of the save
// that followed its start, and the restart reports that.
TEST_F(TimelineModule, APlayCutByAKillKeepsThePlayedTimeOfTheLastPeriodicSave)
{
	// Held in an optional so that the clocks can be let go before the restart, ahead of the end of
	// the test.
	std::optional<held_clocks> held(std::in_place);
	append(radio_entry_of("p", None, qarn_now(), 180 * NS_PER_SEC));
	// Saved before the play begins: a play found in the file after the restart must come from a
	// later save, made while the loop below ran.
	ASSERT_EQ(app->save(nullptr), nullptr);
	qarn_session_interface &session = *app->get_session();
	{
		const timeline_lock_scope scope = entries().get_lock_scope(QARN_FFL);
		ASSERT_EQ(timeline->flag_entry(1000, Started | Playing | ScrobblePending | Played, None, true), nullptr);
	}
	// The playback thread's reports each 100 ms; the played time of each save.
	std::vector<duration_ns> saved;
	// A save is recognised by a change of this time, which is compared after each step.
	time_point_ns last_save = session.last_save_time.load();
	duration_ns reported = 0;
	for (duration_ns played = 0; played <= 40 * NS_PER_SEC; played += 100 * NS_PER_MS) {
		{
			// The scope ends before the clocks advance and the loop runs, so posted work does not
			// run under the lock.
			const timeline_lock_scope scope = entries().get_lock_scope(QARN_FFL);
			ASSERT_EQ(timeline->update_played_time(1000, played, QARN_FFL), nullptr);
		}
		reported = played;
		advance_clocks(100 * NS_PER_MS);
		// A few short turns let the work that the advanced clock made due, and what it posts in
		// turn, run before the check.
		for (int turn = 0; turn < 3; ++turn)
			ASSERT_FALSE(app->get_loop().run_for(NS_PER_MS));
		drain();
		if (session.last_save_time.load() != last_save) {
			last_save = session.last_save_time.load();
			saved.push_back(played);
		}
	}
	// The writes of the saves end on the disk thread.
	for (int i = 0; i < 200; ++i)
		ASSERT_FALSE(app->get_loop().run_for(NS_PER_MS));
	// A save that ended only in these last turns holds the final report, since no played time was
	// reported after it.
	if (session.last_save_time.load() != last_save)
		saved.push_back(reported);
	held.reset();
	// The start's save a second in, then the periodic ones (their period
	// has a jitter).
	ASSERT_GE(saved.size(), 2u) << (saved.empty() ? -1 : saved.front());
	// The two bounds tell the saves apart: the first comes soon after the start, and one beyond 10
	// seconds can only be a later, periodic one.
	EXPECT_LT(saved.front(), 2 * NS_PER_SEC);
	EXPECT_GT(saved.back(), 10 * NS_PER_SEC);

	restart_as_after_a_kill();
	const qarn_timeline_entry *entry = entries().get(1000);
	ASSERT_NE(entry, nullptr);
	// Compared with the last save and not with the 40 seconds reported, as what was played after
	// that save is lost with the kill.
	EXPECT_EQ(entry->played_time, saved.back());
	EXPECT_TRUE(entry->has_flags(Stopped | Quit | ScrobblePending));
	EXPECT_FALSE(entry->has_flags(Playing));
	const auto &events = entry->playback_events.events();
	ASSERT_EQ(events.size(), 1u);
	const auto *stop = dynamic_cast<const qarn_playback_event_stop *>(events[0].get());
	ASSERT_NE(stop, nullptr);
	EXPECT_EQ(stop->position, saved.back());
}

// The played time of a playing entry waits for the periodic save; that of
// an entry that has stopped (a fade's end still playing, its closing) is
// what its report says, and asks for a save within seconds.
TEST_F(TimelineModule, AStoppedEntrysPlayedTimeAsksForASaveWithinSeconds)
{
	append(radio_entry_of("p", Started | Playing, 0, 180 * NS_PER_SEC));
	append(radio_entry_of("f", Started | Stopped | ScrobblePending, 0, 180 * NS_PER_SEC));
	// Lets the work posted by the appends finish, so that it cannot change the mark during the
	// cases.
	drain();
	qarn_session_interface &session = *app->get_session();
	struct played_case {
		int32_t pos;
		duration_ns played;
		uint8_t marked;
	};
	// The third case repeats the second with the same played time: a value that does not change
	// leaves no mark.
	for (const played_case &c : {played_case{1000, 5 * NS_PER_SEC, qarn_session_interface::DIRTY_PERIODIC},
				     played_case{1001, 9 * NS_PER_SEC, qarn_session_interface::DIRTY_SOON},
				     played_case{1001, 9 * NS_PER_SEC, 0}}) {
		SCOPED_TRACE(c.pos);
		session.dirty.store(0);
		{
			const timeline_lock_scope scope = entries().get_lock_scope(QARN_FFL);
			ASSERT_EQ(timeline->update_played_time(c.pos, c.played, QARN_FFL), nullptr);
		}
		EXPECT_EQ(session.dirty.load(), c.marked);
	}
	drain();
}

TEST_F(TimelineModule, FlagsEventsAndOrphans)
{
	append(radio_entry_of("a"));
	app->get_session()->dirty.store(0);
	timeline_lock_scope lock = entries().get_lock_scope(QARN_FFL);
	// The last argument says whether the change is worth a save. Here it is false, so Played is
	// set without a mark.
	EXPECT_EQ(timeline->flag_entry(1000, Played, None, false), nullptr);
	EXPECT_EQ(app->get_session()->dirty.load(), 0);
	// Played is set already: even with true, a call that changes nothing leaves no mark. Cached
	// below is new and does.
	EXPECT_EQ(timeline->flag_entry(1000, Played, None, true), nullptr);
	EXPECT_EQ(app->get_session()->dirty.load(), 0);
	EXPECT_EQ(timeline->flag_entry(1000, Cached, None, true), nullptr);
	EXPECT_EQ(app->get_session()->dirty.load(), 1);
	EXPECT_EQ(timeline->flag_entry(1001, Cached, None, true)->get_message(), "bad timeline_index: 1001");

	EXPECT_EQ(timeline->add_playback_event_to_entry(
			  1000, std::make_unique<qarn_playback_event_start>(1, 0, std::nullopt)),
		  nullptr);
	EXPECT_EQ(timeline->add_playback_event_to_entry(1001, std::make_unique<qarn_playback_event_start>(1, 0, std::nullopt))
			  ->get_code(),
		  FAIL_NOT_FOUND);
	lock.unlock();
	// One more than the container keeps: ids 0 to 100 are handed out, and 0 is the one dropped.
	for (int i = 0; i < 101; ++i)
		EXPECT_EQ(timeline->add_orphan_playback_event(
				  std::make_unique<qarn_playback_event_pause>(i, i % 2 == 0, 0, std::nullopt)),
			  nullptr);
	// None of them reported yet: the bound holds all the same, and the
	// oldest goes.
	const qarn_playback_event_container orphans = timeline->get_orphan_playback_events();
	ASSERT_EQ(orphans.events().size(), 100u);
	EXPECT_EQ(orphans.events().front()->id, 1);
	// Three of the hundred kept events are reported, which leaves 97 pending.
	timeline->set_orphan_playback_events_scrobble_status({1, 2, 3}, scrobble_status_t::Scrobbled);
	EXPECT_EQ(timeline->get_pending_orphan_playback_events().events().size(), 97u);

	// Every event reached the listeners once the loop ran.
	int added = 0;
	// Added before the loop runs, so it sees the notifications still waiting there. It refers to a
	// local variable, so it has to be removed before the test returns.
	app->add_event_listener("count", [&added](const qarn_event &event) {
		added += event.type == PLAYBACK_EVENT_ADDED;
		return ret_t{};
	});
	drain();
	// 101 orphans and the one event added to entry 1000; the refused add on 1001 sends nothing.
	EXPECT_EQ(added, 102);
	app->remove_event_listener("count");
}

TEST_F(TimelineModule, CacheStatusUpdatesTheFirstMatchFromTheCurrentEntryOn)
{
	for (const char *track : {"t", "x", "t", "t"})
		append(radio_entry_of(track));
	track_db->add("t", track_flag::OFFLINE);
	// The event carries the track's id only. Whether the track is cached is looked up in the track
	// database, which is why the same event can set the flag and later clear it.
	const qarn_event event{TRACK_CACHE_STATUS_UPDATED, 0, QARN_FFL, qarn_event_track{"t"}};

	// Nothing plays: nothing changes.
	ASSERT_EQ(timeline->qarn_event_handler(app.get(), event), nullptr);
	for (int32_t pos = 1000; pos < 1004; ++pos)
		EXPECT_FALSE(entries().get(pos)->has_flags(Cached)) << pos;

	// The search starts at 1001: the match at 1000 lies behind it, 1002 is the first hit and 1003
	// is left as it was.
	fake(MODULE_PLAYBACK).current_play_pos = 1001;
	ASSERT_EQ(timeline->qarn_event_handler(app.get(), event), nullptr);
	EXPECT_FALSE(entries().get(1000)->has_flags(Cached));
	EXPECT_TRUE(entries().get(1002)->has_flags(Cached));
	EXPECT_FALSE(entries().get(1003)->has_flags(Cached));

	// Without the offline flag in the database the same event takes Cached off again.
	track_db->tracks["t"].flags = 0;
	ASSERT_EQ(timeline->qarn_event_handler(app.get(), event), nullptr);
	EXPECT_FALSE(entries().get(1002)->has_flags(Cached));

	test::captured_log logs;
	ASSERT_EQ(timeline->qarn_event_handler(
			  app.get(), qarn_event{TRACK_CACHE_STATUS_UPDATED, 0, QARN_FFL, qarn_event_track{""}}),
		  nullptr);
	EXPECT_EQ(logs.texts(LOG_TIMELINE, log_severity::WARN),
		  std::vector<std::string>{"Empty id in cache_status_updated event - should not happen"});
}

TEST_F(TimelineModule, SizeChangesTrimThroughTheUnscrobbledStore)
{
	append(radio_entry_of("a", Started | Stopped | ScrobblePending));
	for (const char *track : {"b", "c", "d"})
		append(radio_entry_of(track, Started | Stopped));
	// Calls the handler directly, so the runnable count below reflects what the handler posts and
	// not the delivery of the event.
	const auto changed = [this](const char *key) {
		return timeline->qarn_event_handler(app.get(),
						    qarn_event{CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{key}});
	};
	// The configuration's change event resizes the window.
	app->get_config().set_int(config_level::RUNTIME, 2, "timeline", "size", nullptr);
	// Runs the posted resize and also waits for the append to the unscrobbled store, which
	// completes later.
	drain();
	EXPECT_EQ(entries().get_max_size(), 2);
	// Of the positions 1000 to 1003 the two newest stay.
	EXPECT_EQ(entries().get_first_play_pos(), 1002);

	// The trimmed entry that was still to be reported was stored.
	const qarn_timeline_entries &stored = timeline->get_unscrobbled_entries();
	// Both "a" and "b" were trimmed, but only "a" still had something to report.
	ASSERT_EQ(stored.get_count(), 1);
	EXPECT_EQ(stored.get(stored.get_first_play_pos())->track_id.view(), "a");

	// Only the exact key posts the resize.
	const int32_t before = app->get_loop().get_runnable_count();
	// This key has the real one as its prefix, so a comparison by prefix would wrongly post a
	// resize.
	ASSERT_EQ(changed("timeline.sizes"), nullptr);
	ASSERT_EQ(changed("timeline.upcoming_size"), nullptr);
	EXPECT_EQ(app->get_loop().get_runnable_count(), before);
	ASSERT_EQ(changed("timeline.size"), nullptr);
	EXPECT_EQ(app->get_loop().get_runnable_count(), before + 1);
	drain();
}

TEST_F(TimelineModule, TestLockIsNotForThePushChannelAndLetsGoByItself)
{
	auto *cmds = app->find<qarn_cmd_interface>();
	qarn_cmd_def lock;
	qarn_cmd_def unlock;
	qarn_cmd_def clear;
	ASSERT_EQ(cmds->get_def("test_timeline_lock", lock), nullptr);
	ASSERT_EQ(cmds->get_def("test_timeline_unlock", unlock), nullptr);
	ASSERT_EQ(cmds->get_def("clear_timeline", clear), nullptr);
	EXPECT_EQ(lock.flags & CMD_FROM_PUSHER, 0);
	EXPECT_EQ(clear.flags, CMD_ON_APP_THREAD);

	// Starts as a failure, so a null result later on can only come from a handler's answer.
	ret_t result = QARN_RET(FAIL, "not run");
	const auto run = [&result](qarn_cmd_def &def) { def.handler({}, [&result](const ret_t &r) { result = r; }); };
	run(unlock);
	ASSERT_NE(result, nullptr) << "an unlock without a lock is refused";

	test::captured_log logs;
	// The test lock nests: two locks need two unlocks, and after the first unlock the other thread
	// is still kept out.
	run(lock);
	run(lock);
	EXPECT_EQ(result, nullptr);
	EXPECT_FALSE(playback_thread_gets_lock(entries()));
	run(unlock);
	EXPECT_EQ(result, nullptr);
	EXPECT_FALSE(playback_thread_gets_lock(entries()));
	run(unlock);
	EXPECT_TRUE(playback_thread_gets_lock(entries()));
	EXPECT_EQ(logs.texts(LOG_CORVO, log_severity::WARN),
		  (std::vector<std::string>{"Timeline is now locked", "Timeline is now locked", "Timeline is now unlocked",
					    "Timeline is now unlocked"}));

	// Left held, the lock goes after its limit.
	timeline->test_lock_limit = 20 * NS_PER_MS;
	// Two levels again: the limit has to release both at once, as the 2 at the end of the log
	// record shows.
	run(lock);
	run(lock);
	EXPECT_FALSE(playback_thread_gets_lock(entries()));
	// Waits for the log record itself, in at most 200 short turns, so the test ends early when the
	// release comes and does not hang when it fails to.
	for (int i = 0; i < 200 && count_containing(logs, "held too long") == 0; ++i)
		EXPECT_FALSE(app->get_loop().run_for(5 * NS_PER_MS));
	EXPECT_EQ(count_containing(logs, "Timeline test lock held too long, releasing it: 2"), 1u);
	EXPECT_TRUE(playback_thread_gets_lock(entries()));

	append(radio_entry_of("a"));
	run(clear);
	EXPECT_EQ(entries().get_count(), 0);
	// Clearing removes the entries but leaves the window's size as configured.
	EXPECT_EQ(entries().get_max_size(), 500);
}

// The player is killed after a save; the next start finds the same timeline,
// with the entry that was playing closed and the entries beyond the
// configured size trimmed into the unscrobbled store.
TEST_F(TimelineModule, ARestartKeepsTheTimeline)
{
	// The fixture has started an application already; it must be gone before the life that is to
	// be killed starts its own.
	stop_app();
	test::run_killed_life([&] {
		// Room for all 600 entries, so that nothing is trimmed before the save and the trimming is
		// left to the next start.
		start_app([](qarn_config &config) {
			// The argument level is not stored: the next start has the default 500.
			config.set_int(config_level::ARGUMENT, 600, "timeline", "size", nullptr);
		});
		// A failed ASSERT in start_app returns from start_app only, so the failure has to be
		// noticed here before the timeline is used.
		if (timeline == nullptr)
			return false;
		for (int i = 0; i < 600; ++i) {
			timeline_flag flags = Started | Stopped | Played;
			// The first five are still to be reported and fall within the hundred that the next
			// start trims.
			if (i < 5)
				flags |= ScrobblePending;
			// The last three differ from the rest: 1597 is only Pending, 1598 gets a playback
			// event below, and 1599 has started without a stop.
			if (i == 597)
				flags = Pending;
			if (i == 599)
				flags = Started;
			qarn_timeline_entry entry = radio_entry_of("track-" + std::to_string(i), flags);
			entry.played_time = i * NS_PER_SEC;
			append(entry);
		}
		{
			const timeline_lock_scope lock = entries().get_lock_scope(QARN_FFL);
			timeline->add_playback_event_to_entry(1598, std::make_unique<qarn_playback_event_start>(7, 0, "r"));
		}
		timeline->add_orphan_playback_event(std::make_unique<qarn_playback_event_volume>(40, 8, std::nullopt));
		return app->save(nullptr) == nullptr;
	});

	start_app();
	EXPECT_EQ(entries().get_max_size(), 500);
	EXPECT_EQ(entries().get_first_play_pos(), 1100);
	// The last play position is one past the newest entry: 500 entries lie at 1100 to 1599.
	EXPECT_EQ(entries().get_last_play_pos(), 1600);
	// Stops before 1597, as the three entries from there on have checks of their own.
	for (int32_t pos = 1100; pos < 1597; ++pos) {
		const qarn_timeline_entry &entry = *entries().get(pos);
		ASSERT_EQ(entry.track_id.view(), "track-" + std::to_string(pos - 1000));
		ASSERT_EQ(entry.get_flags(), Started | Stopped | Played) << pos;
		ASSERT_EQ(entry.played_time, (pos - 1000) * NS_PER_SEC);
	}
	// Pending described a play prepared in the former life, so the start takes it off.
	EXPECT_EQ(entries().get(1597)->get_flags(), None);
	EXPECT_EQ(entries().get(1598)->playback_events.events().size(), 1u);
	EXPECT_EQ(entries().get(1599)->get_flags(), Started | Stopped | Quit | ScrobblePending);
	// This entry was saved without an event; the one found here is the stop added when the start
	// closed it.
	EXPECT_EQ(entries().get(1599)->playback_events.events().size(), 1u);
	ASSERT_EQ(timeline->get_orphan_playback_events().events().size(), 1u);
	// The restored container goes on counting after the stored event, whose id was 0, so an id is
	// not given out twice.
	EXPECT_EQ(timeline->get_orphan_playback_events().get_next_id(), 1);

	// The five pending entries of the trimmed hundred are stored, newest first.
	drain();
	const qarn_timeline_entries &stored = timeline->get_unscrobbled_entries();
	ASSERT_EQ(stored.get_count(), 5);
	EXPECT_EQ(stored.get(stored.get_first_play_pos())->track_id.view(), "track-4");
	EXPECT_EQ(stored.get(stored.get_first_play_pos() + 4)->track_id.view(), "track-0");
}

// A box whose session file holds a back-end level stored before the sizes
// had a range: the next start drops the size, keeps the rest of the level
// and the timeline takes entries; the file saved then keeps the rest too.
TEST_F(TimelineModule, AStoredRemoteLevelWithASizeOutOfRangeLosesOnlyThatSize)
{
	// Each case names the setter of the stored field, the text to store, the level that the text
	// is loaded into and the log text of the refusal.
	const struct {
		void (config_data::*set)(const std::string &);
		const char *text;
		config_level level;
		const char *refused;
	} cases[] = {
		{&config_data::set_account_config, R"({"timeline": {"size": 0}, "crossfade_length": 4})",
		 config_level::ACCOUNT, "'timeline.size' from the stored account level refused"},
		{&config_data::set_dmc_config, R"({"timeline": {"size": -5}, "crossfade_length": 4})", config_level::DMC,
		 "'timeline.size' from the stored build check level refused"},
		// Last: before the check, its reserve ends the test program.
		{&config_data::set_sz_config,
		 R"({"timeline": {"size": 2147483647, "upcoming_size": 7}, "crossfade_length": 4})",
		 config_level::SOUNDZONE, "'timeline.size' from the stored sound zone level refused"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Stopped before the file is written, so that the old application's shutdown cannot
		// overwrite it.
		stop_app();
		{
			// The messages lie one after another in the file, the root with its header first; the
			// reading below follows the same order. The inner scope closes the stream, so the
			// whole file is on hand when the application starts.
			std::ofstream out(session_path(), std::ios::binary | std::ios::trunc);
			module_data_root root;
			root.mutable_header()->set_magic(SESSION_MAGIC);
			root.mutable_header()->set_version(SESSION_VERSION);
			config_data stored;
			(stored.*c.set)(c.text);
			ASSERT_EQ(qarn_serialize_from(root, out), nullptr);
			ASSERT_EQ(qarn_serialize_from(stored, out), nullptr);
		}
		// In place before the start, as the refusal is logged while the stored configuration is
		// loaded.
		test::captured_log logs;
		start_app();
		EXPECT_EQ(count_containing(logs, c.refused), 1u);
		// With the stored size dropped, the window falls back to the default.
		EXPECT_EQ(entries().get_max_size(), 500);
		append(radio_entry_of("a"));
		EXPECT_EQ(entries().get_count(), 1);
		const qarn_config &config = app->get_config();
		EXPECT_EQ(config.get_int("crossfade_length", nullptr), 4);
		const json_ptr kept = config.get_level_json(c.level);
		EXPECT_EQ(json_get_path(kept.get(), {"timeline", "size"}), nullptr) << json_to_string(kept);

		// The start saved the filtered level.
		std::ifstream in(session_path(), std::ios::binary);
		module_data_root root;
		config_data saved;
		ASSERT_EQ(qarn_deserialize_to(root, in), nullptr);
		ASSERT_EQ(qarn_deserialize_to(saved, in), nullptr);
		// Picks the field that matches the case's level; the sound zone field serves the remaining
		// case.
		const std::string text = c.level == config_level::ACCOUNT ? saved.account_config()
					 : c.level == config_level::DMC	   ? saved.dmc_config()
									   : saved.sz_config();
		EXPECT_NE(text.find("crossfade_length"), std::string::npos) << text;
		// The quotes belong to the search: the third case also stores "upcoming_size", which
		// contains the word size but not the quoted key.
		EXPECT_EQ(text.find("\"size\""), std::string::npos) << text;
	}
}

TEST_F(TimelineModule, StoredStateOfTheWrongTypeIsRefused)
{
	google::protobuf::Any any;
	// A well-formed message of another module's type: the packing succeeds, so the refusal comes
	// from the type and not from damaged bytes.
	session_module_data other;
	ASSERT_EQ(qarn_pack_from(any, other), nullptr);
	const ret_t ret = timeline->unpack_data(any);
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_BAD_DATA);
	EXPECT_EQ(ret->get_message(), "failed to unpack data");
}

// The lock contracts are compiled into the sanitizer build.
using TimelineModuleDeathTest = timeline_fixture;

TEST_F(TimelineModuleDeathTest, LockContractsEndTheProcessWhenBroken)
{
#if !QARN_THREAD_CHECKS
	// Without the checks the calls below would not end the process, and the death tests would fail
	// for that reason alone.
	GTEST_SKIP() << "the thread checks are compiled out (NDEBUG)";
#else
	// The application has threads running. In this style the child process runs the test program
	// anew up to the statement, instead of going on from a fork of a process with threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	append(radio_entry_of("a"));
	// A "caller holds the lock" operation without the lock.
	EXPECT_DEATH((void)timeline->flag_entry(1000, Played, None, false),
		     "Thread contract broken: the caller does not hold the window's lock");
	// Work under the timeline lock never waits on another thread: another
	// thread holding it may not wait for the application loop.
	EXPECT_DEATH(std::thread([this] {
		// The lock is taken by the new thread itself, because the contract concerns the thread
		// that waits. The thread is made inside the tested statement, so it exists in the child
		// process only.
		const timeline_lock_scope lock = entries().get_lock_scope(QARN_FFL);
		(void)app->post_and_wait([] { return ret_t{}; }, QARN_FFL);
	}).join(),
		     "Thread contract broken: a blocking wait under the timeline lock");
#endif
}
