// Scheduling through outages. The zone plays a linear list of four 15 s
// tracks through the real linear selector. A player in miniature takes the
// future into the timeline as the playback module does: from the future
// while the future fits the timeline, else the timeline's own entries, with
// one entry queued ahead of the playing one, and it asks for a new future
// after each completion while the future does not fit. What it starts is
// what the shop hears. The clocks are held and moved by the test.

#include "qarn/timeline/scheduler.h"

#include "qarn/timeline/schedulable_source.h"
#include "qarn/track/track_flags.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/timeline/inert_source.h"
#include "tests/qarn/timeline/scheduler_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"
#include "util/clock_advance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn::test {
namespace {

constexpr duration_ns OFFLINE_TRACK = 15 * NS_PER_SEC;
constexpr duration_ns OFFLINE_TICK = 100 * NS_PER_MS;
const std::vector<std::string> LIST{"t0", "t1", "t2", "t3"};

class SchedulerOffline : public SchedulerModule {
protected:
	void SetUp() override
	{
		hold_clocks();
		SchedulerModule::SetUp();
	}
	void TearDown() override
	{
		SchedulerModule::TearDown();
		release_clocks();
	}
	void add_modules(qarn_module_table &modules) override { qarn_register(modules, fake_auth_descriptor); }

	// The zone's list, the tracks of it that are cached, and the network
	// as the first run finds it.
	void start_zone(bool online, const std::vector<bool> &cached)
	{
		start(static_cast<int>(LIST.size()), [](qarn_config &config) {
			// The network's state is the test's to set at once.
			config.set_double(config_level::ARGUMENT, 1e9, "online_filter_change_threshold", nullptr);
			config.set_int(config_level::ARGUMENT, INT32_MAX, "online_filter_repeating_change_threshold",
				       nullptr);
		});
		app->find<fake_auth>()->token = "token";
		set_network(online);
		channel->collection->order = play_order_t::linear;
		for (size_t i = 0; i < LIST.size(); ++i) {
			qarn_track &track = track_db->tracks[LIST[i]];
			track.duration_ms = static_cast<int32_t>(OFFLINE_TRACK / NS_PER_MS);
			track.disk_offset = 4096;
			if (cached[i])
				track.flags |= track_flag::OFFLINE;
		}
		source = std::make_unique<inert_source>(app.get(), qarn_source_type::collection, "ch", "name of ch");
		channel->pick = [this](qarn_scheduling_session &s, time_point_ns at, int32_t pos, qarn_timeline_entry &entry) {
			const qarn_collection_pick_context pick{channel->collection, &channel->context,
								channel->collection->get_id_hash(), 0,
								channel->context.change_id, 0};
			return calculate_track_to_play_from_collection_at(*source, pick, s, at, pos, s.play_mode, entry);
		};
	}

	void set_network(bool up)
	{
		app->find<qarn_session>()->set_online_state(up ? qarn_session::ONLINE : qarn_session::OFFLINE, QARN_FFL);
		ASSERT_EQ(scheduler->is_online(), up);
	}

	// The playing entry ends and the next starts; the track heard, empty
	// for silence. The one after it is queued.
	std::string start_next()
	{
		qarn_timeline_entries &line = app->find<qarn_timeline>()->get_entries();
		qarn_timeline_entries &future = scheduler->get_future();
		const timeline_lock_scope line_scope = line.get_lock_scope(QARN_FFL);
		const timeline_lock_scope future_scope = future.get_lock_scope(QARN_FFL);
		const bool applicable = scheduler->is_future_applicable(line.get_first_unconsumed_play_pos());
		const int32_t next = playback->current < 0 ? line.get_first_unconsumed_play_pos() : playback->current + 1;
		if (qarn_timeline_entry *ended = line.get(playback->current))
			ended->set_flags(timeline_flag::Played);
		for (const int32_t pos : {next, next + 1}) {
			const qarn_timeline_entry *planned = applicable ? future.get(pos) : nullptr;
			qarn_timeline_entry *held = line.get(pos);
			if (!planned || (held && held->has_any_flags(consumed_flags)))
				continue;
			if (held)
				*held = *planned;
			else
				EXPECT_EQ(line.add_entry(*planned, pos), nullptr);
		}
		qarn_timeline_entry *entry = line.get(next);
		playback->playing = entry != nullptr;
		if (!entry)
			return {};
		entry->set_flags(timeline_flag::Started);
		playback->current = next;
		playback->position = 0;
		return std::string(entry->track_id.view());
	}

	// The loop's work over d of the held clock, the player asking again
	// after each completion while the future does not fit.
	void pass(duration_ns d)
	{
		for (duration_ns t = 0; t < d; t += OFFLINE_TICK) {
			advance_clocks(OFFLINE_TICK);
			if (playback->playing)
				playback->position += to_seconds(OFFLINE_TICK);
			app->loop_iteration(qarn_now(), NS_PER_MS);
			if (store->completions.size() == asked_after || !scheduler->is_future_ready())
				continue;
			const timeline_lock_scope scope = app->find<qarn_timeline>()->get_entries().get_lock_scope(QARN_FFL);
			const int32_t first = app->find<qarn_timeline>()->get_entries().get_first_unconsumed_play_pos();
			if (scheduler->is_future_applicable(first))
				continue;
			asked_after = store->completions.size();
			(void)scheduler->request_new_future(QARN_FFL_TAG("not applicable"), 0);
		}
	}

	// Until the first run is done, within a bound of the held clock.
	void first_run()
	{
		for (int i = 0; i < 300 && (store->completions.empty() || !scheduler->is_future_ready()); ++i)
			pass(OFFLINE_TICK);
		ASSERT_FALSE(store->completions.empty());
	}

	// n tracks' time: each start asks for a new future, as TRACK_STARTED
	// does.
	std::vector<std::string> play(int n)
	{
		std::vector<std::string> heard;
		for (int i = 0; i < n; ++i) {
			heard.push_back(start_next());
			if (!heard.back().empty())
				(void)scheduler->request_new_future(QARN_FFL_TAG("TRACK_STARTED"), 0);
			pass(OFFLINE_TRACK);
		}
		return heard;
	}

	// The list from the track after |after| on, n long.
	static std::vector<std::string> in_order(const std::string &after, size_t n)
	{
		size_t at = 0;
		while (at < LIST.size() && LIST[at] != after)
			++at;
		std::vector<std::string> out;
		for (size_t i = 1; i <= n; ++i)
			out.push_back(LIST[(at + i) % LIST.size()]);
		return out;
	}

	std::unique_ptr<inert_source> source;
	size_t asked_after = 0;
};

TEST_F(SchedulerOffline, AnOutageLongerThanThePlannedFuturePlaysTheCachedListInOrder)
{
	start_zone(true, {true, true, true, true});
	first_run();
	const std::vector<std::string> before = play(3);
	EXPECT_EQ(before, (std::vector<std::string>{"t0", "t1", "t2"}));

	// Five minutes offline, far beyond the six entries planned at the cut.
	set_network(false);
	const std::vector<std::string> during = play(20);
	EXPECT_EQ(during, in_order("t2", 20));

	// Back online: on from where it was, no step back, no repeat.
	set_network(true);
	const std::vector<std::string> after = play(5);
	EXPECT_EQ(after, in_order(during.back(), 5));
}

TEST_F(SchedulerOffline, OfflineTheListSkipsWhatIsNotCached)
{
	start_zone(false, {true, false, true, true});
	first_run();
	EXPECT_EQ(play(7), (std::vector<std::string>{"t0", "t2", "t3", "t0", "t2", "t3", "t0"}));
}

// Power comes back during an outage: the first run already finds the
// network gone and plays the cached list from its top.
TEST_F(SchedulerOffline, AColdStartOfflinePlaysFromTheCache)
{
	start_zone(false, {true, true, true, true});
	first_run();
	EXPECT_EQ(play(9), in_order("t3", 9));
}

// The back end goes and comes back every 20 to 30 s with nothing cached:
// offline only what was queued plays, and whatever played is never heard
// again out of turn, nor is any track passed over.
TEST_F(SchedulerOffline, AFlappingBackEndNeitherStepsBackNorRepeats)
{
	start_zone(true, {false, false, false, false});
	first_run();
	std::vector<std::string> heard = play(2);
	const duration_ns flaps[] = {20 * NS_PER_SEC, 30 * NS_PER_SEC, 25 * NS_PER_SEC, 20 * NS_PER_SEC, 30 * NS_PER_SEC};
	for (const duration_ns down : flaps) {
		set_network(false);
		const int tracks = static_cast<int>(down / OFFLINE_TRACK) + 1;
		for (const std::string &id : play(tracks))
			heard.push_back(id);
		set_network(true);
		for (const std::string &id : play(2))
			heard.push_back(id);
	}
	std::vector<std::string> played;
	for (const std::string &id : heard)
		if (!id.empty())
			played.push_back(id);
	ASSERT_GE(played.size(), 12u) << testing::PrintToString(heard);
	std::vector<std::string> expected{"t0"};
	for (const std::string &id : in_order("t0", played.size() - 1))
		expected.push_back(id);
	EXPECT_EQ(played, expected) << testing::PrintToString(heard);
}

// The network comes back and the schedule fetched again aborts the run
// under way before it placed a track: the entry queued ahead of the playing
// one was planned by an older run, and the next run plans it again as it
// was rather than passing over it.
TEST_F(SchedulerOffline, ARunAbortedBeforeItsFirstTrackPassesOverNothingQueued)
{
	start_zone(true, {true, true, true, true});
	first_run();
	EXPECT_EQ(play(2), (std::vector<std::string>{"t0", "t1"}));

	ASSERT_EQ(scheduler->request_new_future(QARN_FFL_TAG("TRACK_STARTED"), 0), nullptr);
	for (int i = 0; i < 50 && scheduler->get_session() == nullptr; ++i)
		app->loop_iteration(qarn_now(), NS_PER_MS);
	ASSERT_NE(scheduler->get_session(), nullptr);
	const size_t runs = store->completions.size();
	ASSERT_EQ(scheduler->abort_and_reschedule(QARN_FFL_TAG("channel_update")), nullptr);
	// The aborted run and the one it asks for end while t1 still plays.
	const auto rescheduled = [&] { return store->completions.size() >= runs + 2 && scheduler->is_future_ready(); };
	for (int i = 0; i < 50 && !rescheduled(); ++i)
		pass(OFFLINE_TICK);
	EXPECT_TRUE(rescheduled());
	EXPECT_EQ(play(5), in_order("t1", 5));
}

// Offline with nothing cached the scheduler finds nothing: it tries again
// on a timer that waits longer each time, never at once, and logs the dry
// spell once when it begins and once when it ends.
TEST_F(SchedulerOffline, FindingNothingRetriesOnABackOffWithOneRecordPerChange)
{
	start_zone(false, {false, false, false, false});
	captured_log logs;
	first_run();
	const size_t runs_before = store->completions.size();
	pass(5 * 60 * NS_PER_SEC);
	const size_t runs = store->completions.size() - runs_before;
	// 5, 10, 20, 40 and then 60 s: about nine tries in five minutes.
	EXPECT_GE(runs, 5u);
	EXPECT_LE(runs, 10u);
	EXPECT_TRUE(scheduler->get_retry().is_waiting());
	// An empty cache offline is no fault of the schedule to raise or log.
	EXPECT_FALSE(schedule_error_set());
	EXPECT_EQ(count_containing(logs, "returned failure"), 0u);
	EXPECT_EQ(count_containing(logs, "No track to schedule offline"), 1u);
	EXPECT_EQ(count_containing(logs, "Found a track to schedule again"), 0u);

	// A track reaches the cache: the next try finds it and the spell ends.
	track_db->tracks["t1"].flags |= track_flag::OFFLINE;
	pass(61 * NS_PER_SEC);
	EXPECT_FALSE(scheduler->get_retry().is_waiting());
	EXPECT_EQ(count_containing(logs, "Found a track to schedule again"), 1u);
	EXPECT_EQ(count_containing(logs, "No track to schedule"), 1u);
	EXPECT_EQ(play(2), (std::vector<std::string>{"t1", "t1"}));
}

} // namespace
} // namespace qarn::test
