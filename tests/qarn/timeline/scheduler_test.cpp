/*
 * Drives the scheduler through whole runs on a loop served by the test, and checks what it places
 * in the future, how it reports the result, and what makes it start, wait, abort or skip. A
 * typical test lets the first run complete, changes one thing in the fakes or the configuration,
 * and serves the loop until the effect shows. Effects are read from the recorded completions, the
 * update task, the device's schedule error, the future and the log. These need not change in the
 * same loop pass, so a test waits for the one it is about to check. With nothing played, positions
 * start at 1000.
 */
#include "qarn/timeline/scheduler.h"

#include "qarn/cmd.h"
#include "qarn/util/random.h"
#include "tests/qarn/timeline/scheduler_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

using namespace qarn;
using namespace qarn::test;

// With nothing playing and a future length of 5, the first five tracks of the channel take
// positions 1000 to 1004.
TEST_F(SchedulerModule, TheTaskFillsTheFutureAndReportsCompletion)
{
	start();
	// start() has not served the loop since it set up the channels, so the future is still empty
	// here.
	EXPECT_FALSE(scheduler->is_future_applicable(2000)) << "nothing scheduled yet";
	ASSERT_TRUE(pump_until([&] { return !store->completions.empty() && scheduler->is_future_ready(); }));
	EXPECT_EQ(future_tracks(), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));
	EXPECT_EQ(store->completions.front().status, nullptr);
	// The completion event may come before the task has stopped, so the task's own result is read
	// only after a second wait.
	ASSERT_TRUE(pump_until([&] { return task() && !task()->is_running(); }));
	EXPECT_EQ(task()->get_last_result(), nullptr);
	EXPECT_FALSE(schedule_error_set());
	EXPECT_EQ(scheduler->get_last_result_text(), "FOUND_TRACK: OK");
	EXPECT_TRUE(scheduler->is_future_applicable(1000));
	// Every entry carries the zone's provider and the player's build.
	const timeline_lock_scope scope = scheduler->get_future().get_lock_scope(QARN_FFL);
	const qarn_timeline_entry *first = scheduler->get_future().get(1000);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(static_cast<int>(first->content_provider), 2);
	EXPECT_EQ(first->player_version, app->get_session()->get_corvo_build());
}

// The playback thread may take an entry from the future while the run goes
// on: each entry carries its decoration from the moment it is placed.
TEST_F(SchedulerModule, EntriesAreDecoratedAsTheyArePlaced)
{
	// Writes a fixed loudness that serves purely as a mark to recognise a decorated entry by.
	struct marking final : qarn_timeline_entry_decorator {
		void decorate_entry(qarn_timeline_entry &entry) const override
		{
			entry.loudness.integrated_track = -9.0f;
		}
	};
	start();
	// Installed before the loop is served, so that the first run already places its entries
	// through it.
	scheduler->set_entry_decorator(std::make_unique<marking>());
	std::vector<float> seen;
	// Reads the entries inside the completion event. A decoration applied after that event would
	// come too late to be seen here.
	store->on_complete = [&] {
		const timeline_lock_scope scope = scheduler->get_future().get_lock_scope(QARN_FFL);
		for (const qarn_timeline_entry &entry : scheduler->get_future())
			seen.push_back(entry.loudness.integrated_track);
	};
	ASSERT_TRUE(pump_until([&] { return !store->completions.empty(); }));
	// Checks the number and the mark together: five entries, all decorated.
	EXPECT_EQ(seen, std::vector<float>(5, -9.0f));
}

// Follows one failure through the places that report it: the completion event, the task's result,
// the readable text and the device error. Then it checks that a good run takes the device error
// back.
TEST_F(SchedulerModule, ARunWhoseStepsFailedFailsItsTaskAndRaisesTheScheduleError)
{
	start();
	channel->fail = true;
	ASSERT_TRUE(pump_until([&] { return !store->completions.empty() && scheduler->is_future_ready(); }));
	// Waits for the task to stop and for the error to be raised, as neither is certain to have
	// happened when the completion arrives.
	ASSERT_TRUE(pump_until([&] { return task() && !task()->is_running() && schedule_error_set(); }, 5 * SCHED_SEC));
	EXPECT_EQ(ret_code(store->completions.front().status), FAIL_NO_TRACK_FOUND);
	EXPECT_EQ(ret_code(task()->get_last_result()), FAIL_NO_TRACK_FOUND);
	// A search from the end that is limited to position 0 matches a prefix only; the text after
	// the code is left open.
	EXPECT_EQ(scheduler->get_last_result_text().rfind("NO_TRACK_FOUND: ", 0), 0u);

	// Once the channel plays again, the next run clears it.
	channel->fail = false;
	ASSERT_TRUE(run_once());
	// Waits again for both, since the run's completion does not show that the error has been
	// cleared yet.
	ASSERT_TRUE(pump_until([&] { return !task()->is_running() && !schedule_error_set(); }, 5 * SCHED_SEC));
	EXPECT_EQ(future_tracks().size(), 5u);
}

// A run can fail its task without raising the device error; a missing time zone is such a failure.
TEST_F(SchedulerModule, AFailureOnTheIgnoredListLeavesTheScheduleErrorAlone)
{
	start();
	// The first run has to be over before the zone changes, so that it accounts for the single
	// completion counted at the end.
	ASSERT_TRUE(pump_until([&] { return task() && task()->get_last_run() != 0 && !task()->is_running(); }));
	// The zone has no time zone yet: the run fails, the device error stays clear.
	zone->time_zone_name.clear();
	captured_log logs;
	// Asks again on each pass of the wait until a failure is logged. The result of the request is
	// dropped because only the log record ends the wait.
	ASSERT_TRUE(pump_until([&] {
		(void)scheduler->request_new_future(QARN_FFL, 0);
		return count_containing(logs, "finish_schedule failed with ret:") > 0;
	}));
	ASSERT_TRUE(pump_until([&] { return !task()->is_running(); }));
	EXPECT_EQ(ret_code(task()->get_last_result()), FAIL_TIMEZONE_MISSING);
	EXPECT_FALSE(schedule_error_set());
	// A run that never got past its start reports no completion.
	EXPECT_EQ(store->completions.size(), 1u);
}

// Online and just started, a run fails with a waiting message until the zone's playback state has
// been requested and answered.
TEST_F(SchedulerModule, EarlyRunsWaitForTheZonesPlaybackState)
{
	int asked = 0;
	captured_log logs;
	start();
	// A handler that counts its calls and succeeds answers under the name of the zone's playback
	// state task, so asked shows whether the scheduler has had it run.
	app->find<qarn_task_manager_interface>()->register_task(make_task_def(
		qarn_scheduler::PLAYBACK_STATE_TASK, 3600 * SCHED_SEC, SCHED_SEC,
		[&](qarn_task_interface *, qarn_promise *, time_point_ns) {
			++asked;
			return ret_t{};
		},
		0, 0, nullptr, 0));
	// Goes online only after the task is registered and before the loop is served again, so the
	// first run meets both.
	app->find<qarn_session>()->set_online_state(qarn_session::ONLINE, QARN_FFL);
	// Online, just started, the zone's state never asked: the run waits and
	// asks for it.
	ASSERT_TRUE(pump_until([&] { return count_containing(logs, "finish_schedule failed with ret:") > 0; }));
	// The record has to name the task waited for, which tells this failure from any other that
	// ends in the same message.
	EXPECT_NE(first_containing(logs, "finish_schedule failed").find(
			  "Waiting for task soundzone::request_playback_state to finish: "),
		  std::string::npos);
	ASSERT_TRUE(pump_until([&] { return asked == 1; }));
	// Once it has answered, runs go on.
	ASSERT_TRUE(run_once());
	EXPECT_EQ(future_tracks().size(), 5u);
	// Offline, runs never wait.
	app->find<qarn_session>()->set_online_state(qarn_session::OFFLINE, QARN_FFL);
	ASSERT_TRUE(run_once());
}

// Three completions are expected in order: the first run, the aborted one and the run that the
// abort asks for.
TEST_F(SchedulerModule, AnAbortEndsTheRunAndStartsAnother)
{
	start(20);
	ASSERT_TRUE(pump_until([&] { return !store->completions.empty() && scheduler->is_future_ready(); }));
	// A long pause between steps keeps the next run under way.
	scheduler->set_schedule_step_delay(3600 * SCHED_SEC);
	ASSERT_EQ(scheduler->request_new_future(QARN_FFL, 0), nullptr);
	// A future that is no longer ready shows that the new run has begun.
	ASSERT_TRUE(pump_until([&] { return !scheduler->is_future_ready(); }));
	// Put back before the abort, or the run that follows it would wait an hour between steps as
	// well.
	scheduler->set_schedule_step_delay(NS_PER_MS);
	ASSERT_EQ(scheduler->abort_and_reschedule(QARN_FFL), nullptr);
	// The call only marks the session; the run ends when the loop is next served, which is why the
	// session can still be read here.
	EXPECT_TRUE(scheduler->get_session()->abort);
	// The aborted run ends at once with FAIL_CANCEL and asks for the next,
	// which fills the future.
	ASSERT_TRUE(pump_until([&] { return store->completions.size() >= 3 && scheduler->is_future_ready(); }));
	EXPECT_EQ(ret_code(store->completions[1].status), FAIL_CANCEL);
	EXPECT_EQ(store->completions[2].status, nullptr);
	EXPECT_EQ(future_tracks().size(), 5u);
	// Being cancelled is not a fault of the schedule, so it leaves the device error clear.
	EXPECT_FALSE(schedule_error_set());
}

// Values from the SOUNDZONE and ACCOUNT levels give no stretch, while FILE, ARGUMENT and RUNTIME
// values count. Out of range values are clamped: 100000 becomes MAX_ADDITIONAL_SECONDS and -5
// becomes 0.
TEST_F(SchedulerModule, TheTestStretchComesOnlyFromLocalLevelsIsBoundedAndHoldsNoLock)
{
	struct stretch_case {
		config_level level;
		int32_t seconds;
		duration_ns expected;
	};
	const std::vector<stretch_case> cases{
		{config_level::SOUNDZONE, 30, 0},
		{config_level::ACCOUNT, 30, 0},
		{config_level::FILE, 2, 2 * SCHED_SEC},
		{config_level::ARGUMENT, 3, 3 * SCHED_SEC},
		{config_level::RUNTIME, 100000, qarn_scheduler::MAX_ADDITIONAL_SECONDS * SCHED_SEC},
		{config_level::RUNTIME, -5, 0},
	};
	start();
	ASSERT_TRUE(pump_until([&] { return !store->completions.empty() && scheduler->is_future_ready(); }));
	qarn_config &config = app->get_config();
	for (const stretch_case &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.level));
		config.set_int(c.level, c.seconds, "scheduler", "test_additional_schedule_seconds", nullptr);
		// The test makes no request here: the changed key itself starts a run, and the future
		// stops being ready while that run goes on.
		ASSERT_TRUE(pump_until([&] { return !scheduler->is_future_ready(); }));
		EXPECT_EQ(scheduler->get_session()->additional_ns, c.expected);
		// Between steps the playback thread gets the timeline lock.
		qarn_timeline_entries &timeline = app->find<qarn_timeline>()->get_entries();
		// A position beyond 1000 shows that at least one entry has been placed, so the run is now
		// paused between two steps.
		ASSERT_TRUE(pump_until([&] { return scheduler->get_session() && scheduler->get_session()->play_pos > 1000; }));
		// The lock is tried from another thread, as playback would, while this thread waits in
		// get() and serves no loop. If the run kept the lock over its pause, the try would time
		// out after 10 ms. The thread that took the lock also releases it.
		EXPECT_TRUE(std::async(std::launch::async, [&timeline] {
				    const bool locked = timeline.try_lock_for(QARN_FFL, 10 * NS_PER_MS);
				    if (locked)
					    timeline.unlock(QARN_FFL);
				    return locked;
			    }).get());
		// Removed so that this level's value cannot hide or add to that of the next case.
		ASSERT_EQ(config.del(c.level, "scheduler", "test_additional_schedule_seconds", nullptr), nullptr);
		// Ends the stretched run early; at the upper bound it would otherwise outlast the waits.
		ASSERT_EQ(scheduler->abort_and_reschedule(QARN_FFL), nullptr);
		// Everything has to be at rest before the next case, or its wait for a future that is not
		// ready could be met by this case's run.
		ASSERT_TRUE(pump_until([&] {
			return scheduler->is_future_ready() && scheduler->get_session() == nullptr &&
			       !task()->is_running();
		}));
	}
}

// Hands the events straight to the handler without serving the loop, so the records in a case's
// log come from that one event. The configuration events carry a key name only; no setting is
// changed.
TEST_F(SchedulerModule, EventsRequestOrAbortByTheirTable)
{
	struct event_case {
		qarn_event event;
		// The reason tag of the request, or empty for none.
		std::string tag;
	};
	const auto config_key = [](const char *key) {
		return qarn_event{CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{key}};
	};
	// Keys match by whole name or by section: "shuffle.track_weight" counts through "shuffle", but
	// "crossfade_length" does not count as "crossfade", nor "future_lengthx" as the future length.
	// Clearing a CDN error asks for a run, clearing a full disk cache does not. A changed track
	// cache status gives a delay in its record where the others give a reason.
	const std::vector<event_case> cases{
		{qarn_event{TRACK_STARTED, 0, QARN_FFL, {}}, "TRACK_STARTED"},
		{qarn_event{UPDATE_SOUNDZONE, 0, QARN_FFL, {}}, "soundzone::poll_soundzone"},
		{qarn_event{ERROR_CLEAR, 0, QARN_FFL, qarn_event_error_info{DEVICE_ERROR_PING_CDN, 0, 0, {}, {}}}, "ERROR_CLEAR"},
		{qarn_event{ERROR_CLEAR, 0, QARN_FFL, qarn_event_error_info{DEVICE_ERROR_DISKCACHE_FULL, 0, 0, {}, {}}}, ""},
		{qarn_event{PLAY_MODE_CHANGED, 0, QARN_FFL, {}}, "PLAY_MODE_CHANGED"},
		{qarn_event{BLOCKED_TRACKS_UPDATED, 0, QARN_FFL, {}}, "qarn_event_handler"},
		{config_key("shuffle.track_weight"), "shuffle"},
		{config_key("crossfade"), "crossfade"},
		{config_key("crossfade_length"), ""},
		{config_key("scheduler.enable_fallback_channel"), "enable_fallback_channel"},
		{config_key("scheduler.future_lengthx"), ""},
		{config_key("feature_flags.shuffle_uses_recognizability"), "feature_flags.shuffle_uses_recognizability"},
		{qarn_event{TRACK_CACHE_STATUS_UPDATED, 0, QARN_FFL, qarn_event_track{"t1"}},
		 "Reschedule requested in 5"},
	};
	start();
	ASSERT_TRUE(pump_until([&] { return !store->completions.empty() && scheduler->is_future_ready(); }));
	for (const event_case &c : cases) {
		SCOPED_TRACE(c.event.to_string());
		captured_log logs;
		EXPECT_EQ(scheduler->qarn_event_handler(app.get(), c.event), nullptr);
		const size_t requests = count_containing(logs, "Reschedule requested");
		if (c.tag.empty()) {
			EXPECT_EQ(requests, 0u);
			continue;
		}
		// Stops the case here if there is no record, since the next check reads the first one.
		ASSERT_EQ(requests, 1u);
		EXPECT_NE(first_containing(logs, "Reschedule requested").find(c.tag), std::string::npos)
			<< first_containing(logs, "Reschedule requested");
	}
}

TEST_F(SchedulerModule, TheFutureLengthChangesWithItsKey)
{
	start();
	ASSERT_TRUE(pump_until([&] { return !store->completions.empty() && scheduler->is_future_ready(); }));
	app->get_config().set_int(config_level::RUNTIME, 8, "scheduler", "future_length", nullptr);
	// The new length is taken over first; the entries follow with the run that the key change asks
	// for, without a request from the test.
	ASSERT_TRUE(pump_until([&] { return scheduler->get_future_length() == 8; }));
	// Both conditions are needed: the future grows while a run is under way, so eight entries
	// alone do not mean that it has finished.
	ASSERT_TRUE(pump_until([&] { return future_tracks().size() == 8u && scheduler->is_future_ready(); }));
}

// t7 is a track of the channel but is not playing, so blocking it skips nothing. Blocking t0, the
// current entry, skips one track and marks the entry.
TEST_F(SchedulerModule, ABlockedTrackIsSkippedOnlyWhenItPlays)
{
	start();
	qarn_timeline *timeline = app->find<qarn_timeline>();
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		// The first entry of an empty timeline gets position 1000, which is what playback is told
		// to be at below.
		ASSERT_EQ(timeline->get_entries().append_entry(radio_entry_of("t0", timeline_flag::Started, qarn_now(), 180 * SCHED_SEC)),
			  nullptr);
	}
	playback->current = 1000;
	const qarn_event other{TRACK_BLOCKED, 0, QARN_FFL, qarn_event_track{"t7"}};
	EXPECT_EQ(scheduler->qarn_event_handler(app.get(), other), nullptr);
	EXPECT_EQ(playback->skipped, 0);
	const qarn_event blocked{TRACK_BLOCKED, 0, QARN_FFL, qarn_event_track{"t0"}};
	EXPECT_EQ(scheduler->qarn_event_handler(app.get(), blocked), nullptr);
	EXPECT_EQ(playback->skipped, 1);
	const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
	// The flag stays on the entry, so the timeline tells a skip caused by a block from other ways
	// of ending.
	EXPECT_TRUE(timeline->get_entries().get(1000)->has_flags(timeline_flag::SkippedByBlock));
}

TEST_F(SchedulerModule, ThePlayingEntryLeadsTheFutureAndTheNextStartsWhenItEnds)
{
	start();
	ASSERT_TRUE(pump_until([&] { return !store->completions.empty() && scheduler->is_future_ready(); }));
	qarn_timeline *timeline = app->find<qarn_timeline>();
	// Start time and playback position agree: x began 60 s ago and is 60 s in, so 120 of its 180 s
	// are left.
	const time_point_ns started = qarn_now() - 60 * SCHED_SEC;
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		ASSERT_EQ(timeline->get_entries().append_entry(radio_entry_of("x", timeline_flag::Started, started, 180 * SCHED_SEC)),
			  nullptr);
	}
	playback->current = 1000;
	playback->playing = true;
	playback->position = 60;
	// Taken just before the request; the tolerance of 5 s below covers the time until the run
	// reads the clock.
	const time_point_ns asked = qarn_now();
	ASSERT_TRUE(run_once());
	const std::vector<std::string> tracks = future_tracks();
	// The playing entry comes on top of the usual five planned ones.
	ASSERT_EQ(tracks.size(), 6u);
	EXPECT_EQ(tracks.front(), "x");
	const timeline_lock_scope scope = scheduler->get_future().get_lock_scope(QARN_FFL);
	const qarn_timeline_entry *next = scheduler->get_future().get(1001);
	ASSERT_NE(next, nullptr);
	// 120 s left of x, from about the time the run started.
	EXPECT_NEAR(static_cast<double>(next->playback_start - asked) / 1e9, 120.0, 5.0);
	// The future fits because the next position to be played, 1001, follows directly on the
	// playing entry at 1000.
	EXPECT_TRUE(scheduler->is_future_applicable(1001));
}

// Expected playback replaces no_slots and collection_not_loaded with no_active_slot_but_playing,
// and leaves active_slot and nothing_scheduled as they are.
TEST_F(SchedulerModule, TheChannelStateFollowsExpectedPlayback)
{
	struct state_case {
		channel_state channel;
		bool expecting;
		channel_state expected;
	};
	const std::vector<state_case> cases{
		{channel_state::active_slot, false, channel_state::active_slot},
		{channel_state::no_slots, false, channel_state::no_slots},
		{channel_state::no_slots, true, channel_state::no_active_slot_but_playing},
		{channel_state::collection_not_loaded, true, channel_state::no_active_slot_but_playing},
		{channel_state::active_slot, true, channel_state::active_slot},
		{channel_state::nothing_scheduled, true, channel_state::nothing_scheduled},
	};
	start();
	for (const state_case &c : cases) {
		channel->state = c.channel;
		playback->expecting = c.expecting;
		EXPECT_EQ(scheduler->get_channel_state_now(), c.expected) << channel_state_name(c.channel);
	}
	// Playback is still expected from the last case, yet the two states below come back unchanged:
	// the replacement applies to what a channel reports, not to a zone without a channel id or
	// with an id that is not found.
	zone->channel_id.clear();
	EXPECT_EQ(scheduler->get_channel_state_now(), channel_state::nothing_scheduled);
	zone->channel_id = "gone";
	EXPECT_EQ(scheduler->get_channel_state_now(), channel_state::collection_not_loaded);
}

TEST_F(SchedulerModule, ReseedAndRescheduleStartsNewPassesAndAsksForAFuture)
{
	start();
	ASSERT_TRUE(pump_until([&] { return !store->completions.empty() && scheduler->is_future_ready(); }));
	// Fetches the registered command and calls its handler directly, on the thread that serves the
	// loop, in keeping with the flag checked below.
	qarn_cmd_def def;
	ASSERT_EQ(app->find<qarn_cmd_interface>()->get_def("reseed_and_reschedule", def), nullptr);
	EXPECT_EQ(def.flags, CMD_ON_APP_THREAD);
	// Seed and change id are read before the handler runs, since it changes both. The new seed is
	// the old one with the bits of 11 flipped, so 8 would become 3.
	const uint32_t seed = global_random().get_seed();
	const int32_t change_id = channel->context.change_id;
	captured_log logs;
	bool answered = false;
	// The answer has to come before the handler returns, as the loop is not served before answered
	// is checked.
	def.handler({}, [&](const ret_t &ret) {
		EXPECT_EQ(ret, nullptr);
		answered = true;
	});
	EXPECT_TRUE(answered);
	EXPECT_EQ(global_random().get_seed(), seed ^ 11);
	// A change id one higher is how the channel's context shows that a new pass has begun.
	EXPECT_EQ(channel->context.change_id, change_id + 1);
	EXPECT_NE(first_containing(logs, "Reschedule requested reason: '").find("reseed_and_reschedule"), std::string::npos);
	// Two completions: the first run and the one that the command asked for.
	ASSERT_TRUE(pump_until([&] { return store->completions.size() >= 2 && scheduler->is_future_ready(); }));

	// The view: the length, the future's entries and the rewinds so far.
	const json_ptr view = scheduler->get_json();
	// The fallback of -1 makes a missing key fail the check instead of passing for a real value.
	EXPECT_EQ(json_get_int(view.get(), "future_length", -1), 5);
	EXPECT_GE(json_get_int(view.get(), "num_rewinds", -1), 2);
	EXPECT_NE(json_get_object(view.get(), "future"), nullptr);
}
