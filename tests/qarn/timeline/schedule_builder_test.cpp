#include "qarn/timeline/schedule_builder.h"

#include "qarn/timeline/scheduling_session.h"
#include "tests/qarn/timeline/fake_sources.h"
#include "tests/qarn/timeline/timeline_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr int64_t SEC = 1000000000;
constexpr time_point_ns BUILDER_T0 = 1'790'000'000 * SEC;

class ScheduleRun : public ::testing::Test {
protected:
	ScheduleRun()
	{
		channel = add_channel("ch", "c1", "t", 20);
		recent = add_channel("old", "c2", "r", 5);
		store.queue = std::make_unique<fake_queue_source>(make_collection("q", "q", 5), &track_db.tracks);
	}

	std::shared_ptr<fake_collection> make_collection(const std::string &id, const std::string &prefix, int n)
	{
		std::vector<std::string> ids;
		for (int i = 0; i < n; ++i) {
			ids.push_back(prefix + std::to_string(i));
			qarn_track &track = track_db.add(ids.back());
			track.duration_ms = 180000;
		}
		return std::make_shared<fake_collection>(id, ids);
	}

	std::shared_ptr<fake_channel> add_channel(const std::string &id, const std::string &collection,
						  const std::string &prefix, int n)
	{
		auto made = std::make_shared<fake_channel>(id, make_collection(collection, prefix, n), &track_db.tracks);
		store.channels[id] = made;
		return made;
	}

	// A track of the channel playing since started at BUILDER_T0 + offset.
	void play_current(const std::string &track, duration_ns offset = 0)
	{
		qarn_timeline_entry entry = radio_entry_of(track, timeline_flag::Started, BUILDER_T0 + offset, 180 * SEC);
		ASSERT_EQ(timeline.append_entry(entry), nullptr);
	}

	// What the scheduler does at the start of a run, now being BUILDER_T0 + elapsed
	// and the current entry (if any) playing at track_pos seconds.
	void start_run(duration_ns elapsed, double track_pos, play_mode_setting mode = PLAY_MODE_AUTO)
	{
		session = std::make_unique<qarn_scheduling_session>();
		session->now = BUILDER_T0 + elapsed;
		session->play_mode = mode;
		session->crossfade_secs = crossfade_secs;
		session->enable_fallback_channel = enable_fallback_channel;
		session->test_force_fallback_channel = force_fallback_channel;
		time_point_ns schedule_time = session->now;
		if (const timeline_entry_at current = timeline.find_current_entry())
			schedule_time = qarn_schedule_builder::get_schedule_time(session->now, *current.entry, track_pos);
		session->play_pos = timeline.get_first_unconsumed_play_pos();
		ASSERT_EQ(builder.rewind_future(*session, session->play_pos, last_mode), nullptr);
		ASSERT_EQ(builder.prime_future(future_length), nullptr);
		session->shuffle_cache.init(timeline);
		session->start_pos = session->play_pos;
		session->schedule_time = schedule_time;
		last_mode = mode;
	}

	int run_steps(qarn_channel_interface &on)
	{
		int steps = 0;
		while (!session->done && steps < 1000) {
			builder.schedule_next_track(*session, on, future_length);
			++steps;
		}
		return steps;
	}

	std::vector<std::string> future_tracks() const
	{
		std::vector<std::string> ids;
		for (const qarn_timeline_entry &entry : future)
			ids.emplace_back(entry.track_id.view());
		return ids;
	}

	// The played part of the future moves into the timeline, as playback does.
	void take_future_up_to(int32_t end)
	{
		for (int32_t pos = timeline.get_last_play_pos(); pos < end; ++pos) {
			qarn_timeline_entry copy = *future.get(pos);
			copy.flags = timeline_flag::Started;
			ASSERT_EQ(timeline.append_entry(copy), nullptr);
			timeline.get(pos - 1)->set_flags(timeline_flag::Played | timeline_flag::Stopped);
		}
	}

	fake_track_db track_db;
	fake_channel_store store;
	std::shared_ptr<fake_channel> channel;
	std::shared_ptr<fake_channel> recent;
	qarn_timeline_entries timeline{500, "timeline"};
	qarn_timeline_entries future{0, "future_timeline"};
	qarn_schedule_builder builder{{&timeline, &future, &track_db, &store}};
	std::unique_ptr<qarn_scheduling_session> session;
	play_mode_setting last_mode = PLAY_MODE_AUTO;
	int32_t future_length = 5;
	int32_t crossfade_secs = 0;
	bool enable_fallback_channel = false;
	bool force_fallback_channel = false;
};

} // namespace

TEST_F(ScheduleRun, AFutureContinuesFromThePlayingEntryWithoutGapsOrOverlaps)
{
	EXPECT_FALSE(builder.is_future_applicable(1001)) << "nothing scheduled yet";
	play_current("t0");
	start_run(60 * SEC, 60.0);
	EXPECT_EQ(run_steps(*channel), 5);
	EXPECT_EQ(future.get_first_play_pos(), 1000);
	EXPECT_EQ(future_tracks(), (std::vector<std::string>{"t0", "t0", "t1", "t2", "t3", "t4"}));
	EXPECT_EQ(builder.get_last_result(), nullptr);
	EXPECT_EQ(builder.get_last_search_result(), track_search_result::FOUND_TRACK);

	// The first new entry starts when the playing one ends; each next one
	// when the one before ends.
	time_point_ns expected = BUILDER_T0 + 180 * SEC;
	for (int32_t pos = 1001; pos <= 1005; ++pos) {
		const qarn_timeline_entry &entry = *future.get(pos);
		EXPECT_EQ(entry.playback_start, expected) << pos;
		EXPECT_EQ(entry.scheduler_result, static_cast<int32_t>(track_search_result::FOUND_TRACK));
		EXPECT_NE(entry.timeline_hash, 0u);
		expected += 180 * SEC;
	}
	EXPECT_NE(future.get(1001)->timeline_hash, future.get(1002)->timeline_hash);
	EXPECT_TRUE(builder.is_future_applicable(1001));
	EXPECT_FALSE(builder.is_future_applicable(1002)) << "the timeline does not hold 1001 yet";
	EXPECT_TRUE(builder.is_future_applicable(1000)) << "a position at the future's first is always applicable";

	// A skip of the current entry makes the future stale; Played does not.
	timeline.get(1000)->set_flags(timeline_flag::Played);
	EXPECT_TRUE(builder.is_future_applicable(1001));
	timeline.get(1000)->set_flags(timeline_flag::SkippedByUser);
	EXPECT_FALSE(builder.is_future_applicable(1001));
}

TEST_F(ScheduleRun, CrossfadeOverlapsEveryTrackAndNeverStartsOneBeforeItsPredecessor)
{
	crossfade_secs = 10;
	// One very short track among normal ones.
	track_db.tracks["t2"].duration_ms = 4000;
	future_length = 500;
	play_current("t0");
	start_run(0, 0.0);
	run_steps(*channel);
	ASSERT_EQ(future.get_last_play_pos(), 1501);
	time_point_ns expected = BUILDER_T0 + 180 * SEC;
	for (int32_t pos = 1001; pos < 1501; ++pos) {
		const qarn_timeline_entry &entry = *future.get(pos);
		const qarn_timeline_entry &before = *future.get(pos - 1);
		EXPECT_GE(entry.playback_start, before.playback_start) << pos;
		ASSERT_EQ(entry.playback_start, expected) << "no drift at " << pos;
		expected += entry.duration - std::min<duration_ns>(10 * SEC, entry.duration);
	}
}

TEST_F(ScheduleRun, QueueComesFirstUnlessAPlayFromIsPending)
{
	play_current("t0");
	store.queue->queued = 2;
	start_run(0, 0.0);
	run_steps(*channel);
	EXPECT_EQ(future_tracks(), (std::vector<std::string>{"t0", "q0", "q1", "t0", "t1", "t2"}));
	EXPECT_STREQ(future.get(1001)->channel_id, "ch") << "a queued track plays under the channel";
	EXPECT_EQ(future.get(1001)->channel_type, qarn_channel_type::COLLECTION);
	EXPECT_GE(store.queue->inner.cleared, 2);

	// A pending play-from on the channel: the queue waits.
	store.queue->queued = 1;
	channel->ondemand_pending = true;
	take_future_up_to(1002);
	start_run(180 * SEC, 0.0);
	builder.schedule_next_track(*session, *channel, future_length);
	EXPECT_EQ(std::string(future.get(1002)->track_id.view()).substr(0, 1), "t");
	EXPECT_FALSE(channel->ondemand_pending) << "an on-demand play affects one pick";
}

TEST_F(ScheduleRun, AQueueThatNeverResolvesDoesNotStopTheChannel)
{
	play_current("t0");
	store.queue->queued = 3;
	store.queue->inner.fail = true;
	start_run(0, 0.0);
	run_steps(*channel);
	EXPECT_EQ(future.get_count(), 6);
	EXPECT_EQ(builder.get_last_result(), nullptr);
}

TEST_F(ScheduleRun, StepsEndOnFailureOrNothingFoundKeepingWhatWasPlaced)
{
	play_current("t0");
	channel->exhausted_after = 2;
	start_run(0, 0.0);
	EXPECT_EQ(run_steps(*channel), 3);
	EXPECT_EQ(future.get_count(), 3);
	EXPECT_EQ(builder.get_last_result(), nullptr);
	EXPECT_EQ(builder.get_last_search_result(), track_search_result::NO_TRACK_FOUND);
	EXPECT_TRUE(builder.is_future_applicable(1001));

	channel->fail = true;
	start_run(0, 0.0);
	EXPECT_EQ(run_steps(*channel), 1);
	EXPECT_TRUE(ret_has_code(builder.get_last_result(), FAIL_NO_TRACK_FOUND));
	EXPECT_TRUE(builder.is_future_applicable(1001)) << "an empty source is no broken future";

	// A track the database does not hold is a failed step.
	channel->fail = false;
	channel->exhausted_after = -1;
	track_db.tracks.erase("t1");
	start_run(0, 0.0);
	run_steps(*channel);
	EXPECT_TRUE(ret_has_code(builder.get_last_result(), FAIL_NOT_FOUND));
	EXPECT_FALSE(builder.is_future_applicable(1002));
}

TEST_F(ScheduleRun, RecentChannelsStandInOnlyWhenEnabled)
{
	play_current("t0");
	store.recent = {"gone", "old"};
	channel->exhausted_after = 0;
	start_run(0, 0.0);
	run_steps(*channel);
	EXPECT_EQ(future.get_count(), 1) << "fallback channels are off";
	EXPECT_EQ(recent->asked, 0);

	enable_fallback_channel = true;
	start_run(0, 0.0);
	run_steps(*channel);
	EXPECT_EQ(future_tracks(), (std::vector<std::string>{"t0", "r0", "r1", "r2", "r3", "r4"}));
	EXPECT_EQ(future.get(1001)->scheduler_result, static_cast<int32_t>(track_search_result::FALLBACK_CHANNEL));
	EXPECT_EQ(builder.get_last_search_result(), track_search_result::FALLBACK_CHANNEL);

	// Forced: every step adds the channel's track and a recent one while
	// the future has room; the copy of the current entry stays first.
	channel->exhausted_after = -1;
	recent->context.reinit();
	force_fallback_channel = true;
	start_run(0, 0.0);
	EXPECT_EQ(run_steps(*channel), 3);
	EXPECT_EQ(future_tracks(), (std::vector<std::string>{"t0", "t0", "r0", "t1", "r1", "t2"}));
	EXPECT_EQ(future.get(1002)->scheduler_result, static_cast<int32_t>(track_search_result::FALLBACK_CHANNEL));
}

TEST_F(ScheduleRun, ARewindGivesThePlayContextsBackTheirDiscardedPositions)
{
	play_current("t0");
	start_run(0, 0.0);
	run_steps(*channel);
	EXPECT_EQ(channel->context.position, 5);

	// Two entries played; the next run starts from 1003 and picks t2 again
	// there.
	take_future_up_to(1003);
	start_run(360 * SEC, 0.0);
	EXPECT_EQ(builder.get_num_rewinds(), 2);
	EXPECT_EQ(channel->context.position, 2);
	run_steps(*channel);
	EXPECT_EQ(future_tracks(), (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6"}));

	// A context re-initialised since does not take stale positions; a
	// changed play mode drops the on-demand type.
	channel->context.reinit();
	start_run(360 * SEC, 0.0);
	EXPECT_EQ(channel->context.position, 0);
	channel->context.position = 9;
	channel->context.ondemand = ONDEMAND_PLAY_FROM_ANY;
	run_steps(*channel);
	for (qarn_timeline_entry &entry : future)
		entry.ondemand = ONDEMAND_PLAY_FROM_ANY;
	start_run(360 * SEC, 0.0, PLAY_MODE_SHUFFLE);
	EXPECT_EQ(channel->context.position, 9);
	EXPECT_EQ(channel->context.ondemand, ONDEMAND_NONE);
}

TEST_F(ScheduleRun, NegativeRewindPositionsClampAndAreCountedOnce)
{
	play_current("t0");
	future_length = 6;
	start_run(0, 0.0);
	run_steps(*channel);
	for (int32_t pos = 1001; pos <= 1006; ++pos)
		future.get(pos)->rewind_ctx.position = -1;
	future.get(1006)->channel_id[0] = 'x';
	const int32_t change_id = channel->context.change_id;
	captured_log log;
	start_run(0, 0.0);
	// The clamp re-initialises the context: the earlier entries, picked
	// before it, no longer match it.
	const auto count = [&](const std::string &needle) {
		int n = 0;
		for (const std::string &text : log.texts(LOG_SCHEDULER, log_severity::INFO))
			n += text.find(needle) != std::string::npos ? 1 : 0;
		return n;
	};
	EXPECT_EQ(count("Clamping to 0"), 1);
	EXPECT_EQ(count("(total : 1 negative slot, 5 missing slot)"), 1);
	EXPECT_EQ(channel->context.position, 0);
	EXPECT_EQ(channel->context.change_id, change_id + 1);
}
