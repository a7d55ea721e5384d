// Scheduling runs that fill the future from the zone's channel in the real
// channel store, over the real collection registry and track database.

#include "qarn/session/session.h"
#include "qarn/timeline/scheduler.h"
#include "qarn/timeline/timeline.h"
#include "tests/qarn/channel_db/schedule_fixture.h"

#include <set>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

class SchedulerChannel : public schedule_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = schedule_fixture::module_table();
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, scheduler_module_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		schedule_fixture::prepare(a);
		soundzone->time_zone_name = "Europe/Stockholm";
		a.get_config().set_bool(config_level::ARGUMENT, true, "filter_explicit", nullptr);
	}
	void SetUp() override
	{
		schedule_fixture::SetUp();
		scheduler = app->find<qarn_scheduler>();
		ASSERT_NE(scheduler, nullptr);
		scheduler->set_schedule_step_delay(NS_PER_MS);
		app->add_event_listener("scheduler_channel_test", [this](const qarn_event &e) {
			if (e.type == SCHEDULER_COMPLETE)
				++completions;
			return ret_t{};
		});
	}

	// One run to its end, serving the loop in real time (bounded).
	bool run_once()
	{
		const int before = completions;
		scheduler->run(clock.wall, QARN_FFL);
		const time_point_ns end = steady_now() + 10 * NS_PER_SEC;
		while (completions == before || !scheduler->is_future_ready()) {
			if (steady_now() > end)
				return false;
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		}
		return true;
	}

	std::vector<const qarn_timeline_entry *> future_entries()
	{
		std::vector<const qarn_timeline_entry *> out;
		qarn_timeline_entries &future = scheduler->get_future();
		for (int32_t pos = future.get_first_play_pos(); pos < future.get_last_play_pos(); ++pos)
			if (const qarn_timeline_entry *entry = future.get(pos))
				out.push_back(entry);
		return out;
	}

	qarn_scheduler *scheduler = nullptr;
	int completions = 0;
};

TEST_F(SchedulerChannel, ACollectionChannelFillsTheFutureWithItsPlayableTracksOnly)
{
	playable("cid", 6, play_order_t::shuffled);
	for (int i = 0; i < 6; ++i)
		track("cid-t" + std::to_string(i)).duration_ms = 180000;
	// This store's track database rates every track playable (the rated
	// ones are tested with the database module): the scheduler's own
	// refusal remains.
	track("cid-t4").flags |= track_flag::PERMA_FAIL;
	assign("cid", qarn_channel_type::COLLECTION);
	// Online, so tracks not in the cache may be picked.
	app->find<qarn_session>()->set_online_state(qarn_session::ONLINE, QARN_FFL);
	app->find<fake_auth>()->token = "token";

	for (const play_mode_setting mode : {PLAY_MODE_SHUFFLE, PLAY_MODE_LINEAR}) {
		ASSERT_FALSE(app->find<qarn_session>()->set_play_mode(mode, QARN_FFL));
		// The change is announced before the run that follows it.
		drain();
		ASSERT_TRUE(run_once()) << mode;
		const std::vector<const qarn_timeline_entry *> future = future_entries();
		ASSERT_EQ(future.size(), static_cast<size_t>(scheduler->get_future_length()))
			<< mode << " " << scheduler->get_last_result_text();
		std::set<std::string> seen;
		time_point_ns previous_start = 0;
		for (const qarn_timeline_entry *entry : future) {
			const std::string id(entry->track_id.view());
			seen.insert(id);
			EXPECT_NE(id, "cid-t4") << "mode " << mode;
			EXPECT_STREQ(entry->channel_id, "cid");
			EXPECT_EQ(entry->channel_type, qarn_channel_type::COLLECTION);
			EXPECT_GT(entry->playback_start, previous_start);
			previous_start = entry->playback_start;
		}
		// Five playable tracks, five places: each once.
		EXPECT_EQ(seen.size(), future.size()) << mode;
	}
}

TEST_F(SchedulerChannel, AChannelWithoutPlayableTracksEndsTheRunWithAnEmptyFuture)
{
	playable("cid", 3, play_order_t::shuffled);
	for (const char *id : {"cid-t0", "cid-t1", "cid-t2"})
		track(id).flags |= track_flag::PERMA_FAIL;
	assign("cid", qarn_channel_type::COLLECTION);
	ASSERT_TRUE(run_once());
	EXPECT_TRUE(future_entries().empty());
	EXPECT_EQ(scheduler->get_last_search_result(), track_search_result::NO_TRACK_FOUND);
}

} // namespace
} // namespace qarn::test
