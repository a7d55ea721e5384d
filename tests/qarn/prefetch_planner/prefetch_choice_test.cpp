#include "qarn/track/track_flags.h"
#include "tests/qarn/prefetch_planner/prefetch_fixture.h"

namespace qarn::test {
namespace {

class prefetch_choice_test : public prefetch_fixture {
protected:
	void configure(qarn_config &config) override
	{
		config.set_bool(config_level::ARGUMENT, true, "prefetch", "prefetch_play_from", nullptr);
	}

	std::string next_id() { return std::string(planner->get_next_entry().track_id.view()); }
	// An engine load empties both entries and lifts any hold.
	void clear_entries() { ASSERT_FALSE(planner->qarn_event_handler(app.get(), {ENGINE_LOADED, now, QARN_FFL, {}})); }

	time_point_ns now = qarn_now();
};

TEST_F(prefetch_choice_test, TimelineStageTakesTheFirstUpcomingEntryThatNeedsADownload)
{
	add_track("playing");
	add_track("offline", track_flag::OFFLINE);
	add_track("recent")->time_prefetched = now;
	add_track("no-url");
	add_track("wanted");
	add_track("later");
	add_track("past");
	set_playing("playing");

	add_future("past", now - MINUTE);
	add_future("playing", now + MINUTE);
	add_future("unknown", now + 2 * MINUTE);
	add_future("offline", now + 3 * MINUTE);
	add_future("recent", now + 4 * MINUTE);
	qarn_timeline_entry plan_entry; // a playback-plan entry without its audio URL
	plan_entry.track_id = qarn_track_id("no-url");
	plan_entry.playback_start = now + 5 * MINUTE;
	add_future(plan_entry);
	qarn_timeline_entry wanted(radio_entry);
	wanted.track_id = qarn_track_id("wanted");
	wanted.playback_start = now + 6 * MINUTE;
	wanted.gain = 0.5f;
	add_future(wanted);
	add_future("later", now + 7 * MINUTE);
	auto channel = zone_channel();
	channel->prefetch_track = "from-channel";

	EXPECT_FALSE(planner->prepare(now));
	const qarn_prefetch_entry next = planner->get_next_entry();
	EXPECT_EQ(std::string(next.track_id.view()), "wanted");
	EXPECT_EQ(next.bitrate, bitrate_t::HIGH);
	EXPECT_EQ(next.time, now);
	EXPECT_EQ(next.gain, 0.5f);
	EXPECT_FALSE(next.url);
	EXPECT_EQ(planner->get_last_prefetch_result(), PREFETCH_REASON_FROM_TIMELINE);
	EXPECT_EQ(planner->get_stage1_prefetches(), 1u);
	EXPECT_EQ(planner->get_stage2_prefetches(), 0u);
	EXPECT_TRUE(channel->prefetch_asked_playing.empty()) << "the channel is not asked";
}

TEST_F(prefetch_choice_test, PlanEntryWithItsUrlIsTakenWithTheUrl)
{
	add_track("planned");
	qarn_timeline_entry entry;
	entry.track_id = qarn_track_id("planned");
	entry.playback_start = now + MINUTE;
	entry.audio_url = http::url("https://cdn.example/audio/planned?sig=1");
	add_future(entry);

	EXPECT_FALSE(planner->prepare(now));
	const qarn_prefetch_entry next = planner->get_next_entry();
	EXPECT_EQ(std::string(next.track_id.view()), "planned");
	ASSERT_TRUE(next.url);
	EXPECT_EQ(next.url->to_string(), "https://cdn.example/audio/planned?sig=1");
}

// Once the timeline yields nothing, the channel is asked only as far as
// the settings, the burst allotment and the cache's fill allow.
TEST_F(prefetch_choice_test, ChannelStageFollowsTheAllotmentAndTheCacheLimits)
{
	enum fill { EMPTY, AT_TARGET, OVER_LIMIT };
	struct row {
		const char *name;
		bool play_from;
		bool use_burst;
		bool trickle;
		bool source_changed; // a burst allotment was granted
		fill cache_fill;
		prefetch_reason reason;
		bool asked;
	};
	const row rows[] = {
		{"channel prefetch off", false, true, true, true, EMPTY, PREFETCH_REASON_POST_TIMELINE_DISABLED, false},
		{"burst left", true, true, true, true, AT_TARGET, PREFETCH_REASON_FROM_CHANNEL, true},
		{"no burst limit", true, false, false, false, AT_TARGET, PREFETCH_REASON_FROM_CHANNEL, true},
		{"burst spent, trickle off", true, true, false, false, EMPTY, PREFETCH_REASON_POST_ROTATION_DISABLED,
		 false},
		{"burst spent, cache not below trickle", true, true, true, false, AT_TARGET,
		 PREFETCH_REASON_TRICKLE_LIMIT, false},
		{"burst spent, trickle", true, true, true, false, EMPTY, PREFETCH_REASON_FROM_CHANNEL, true},
		{"over the transaction limit", true, false, true, true, OVER_LIMIT,
		 PREFETCH_REASON_OVERTRANSACTION_LIMIT, false},
	};
	add_track("past");
	add_future("past", now - MINUTE);
	auto channel = zone_channel();
	channel->prefetch_track = "from-channel";
	channel->prefetch_status = PREFETCH_STATUS_PREPARED;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		qarn_config &config = app->get_config();
		config.set_bool(config_level::ARGUMENT, r.play_from, "prefetch", "prefetch_play_from", nullptr);
		config.set_bool(config_level::ARGUMENT, r.use_burst, "prefetch", "use_burst_allotment", nullptr);
		config.set_bool(config_level::ARGUMENT, r.trickle, "prefetch", "use_post_burst_trickle", nullptr);
		for (const char *key : {"prefetch.prefetch_play_from", "prefetch.use_burst_allotment",
					"prefetch.use_post_burst_trickle"})
			ASSERT_FALSE(planner->qarn_event_handler(app.get(), {CONFIG_CHANGED, now, QARN_FFL,
									     qarn_event_config_key{key}}));
		ASSERT_FALSE(planner->qarn_reset(app.get()));
		if (r.source_changed) {
			ASSERT_FALSE(planner->qarn_event_handler(app.get(), {PLAYBACK_SOURCE_CHANGED, now, QARN_FFL, {}}));
		}
		// At the clean target the burst may go on but a trickle may not; a
		// quarter buffer above the over-transaction limit, nothing may.
		const int64_t target = cache->get_clean_job_target_bytes();
		const int64_t over = target + 3 * cache->get_cache_buffer_bytes() / 4;
		fill_cache(r.cache_fill == EMPTY ? 0 : r.cache_fill == AT_TARGET ? target : over);
		clear_entries();
		channel->prefetch_asked_playing = "not asked";

		EXPECT_FALSE(planner->prepare(now));
		EXPECT_EQ(planner->get_last_prefetch_result(), r.reason)
			<< prefetch_reason_name(planner->get_last_prefetch_result());
		EXPECT_EQ(channel->prefetch_asked_playing != "not asked", r.asked);
		EXPECT_EQ(next_id(), r.asked ? "from-channel" : "");
		if (r.asked) {
			EXPECT_EQ(planner->get_next_entry().bitrate, bitrate_t::HIGH);
		}
	}
}

TEST_F(prefetch_choice_test, SourceStatusAndResultDecideReasonAndNextEntry)
{
	struct row {
		int32_t status;
		const char *track;
		ret_code_t result;
		prefetch_reason reason;
		const char *next; // the next entry afterwards; "old" was there before
	};
	const row rows[] = {
		{PREFETCH_STATUS_NONE, "", T_OK, PREFETCH_REASON_UNKNOWN, "old"},
		{PREFETCH_STATUS_CURRENTLY_PLAYING, "", FAIL_NO_TRACK_FOUND, PREFETCH_REASON_CURRENTLY_PLAYING, "old"},
		{PREFETCH_STATUS_NO_MORE_ENTRIES, "", FAIL_NO_TRACK_FOUND, PREFETCH_REASON_NO_MORE_ENTRIES, "old"},
		{PREFETCH_STATUS_ALLOTMENT_FILLED, "", T_OK, PREFETCH_REASON_TIME_ALLOTMENT_FILLED, "old"},
		{PREFETCH_STATUS_PREFETCHED_RECENTLY, "", T_OK, PREFETCH_REASON_PREFETCHED_RECENTLY, "old"},
		{PREFETCH_STATUS_PREPARED, "fresh", T_OK, PREFETCH_REASON_FROM_CHANNEL, "fresh"},
		{6, "", T_OK, PREFETCH_REASON_UNKNOWN, "old"},
		{PREFETCH_STATUS_PREPARED, "fresh", RECOVERABLE_ERROR, PREFETCH_REASON_FROM_CHANNEL, "fresh"},
		{PREFETCH_STATUS_PREPARED, "fresh", FAIL_MISS_DATA, PREFETCH_REASON_FROM_CHANNEL, "old"},
	};
	add_track("old");
	add_track("playing");
	set_playing("playing");
	auto channel = zone_channel();
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "status " << r.status << " result " << r.result);
		// A held next entry skips the disk-cache tests but planning goes on.
		clear_entries();
		ASSERT_FALSE(planner->qarn_event_handler(app.get(), {PLAYBACK_SOURCE_CHANGED, now, QARN_FFL, {}}));
		add_future("old", now + MINUTE);
		ASSERT_FALSE(planner->prepare(now));
		ASSERT_EQ(next_id(), "old");
		{
			const timeline_lock_scope scope = future->future.get_lock_scope(QARN_FFL);
			future->future.clear();
		}
		channel->prefetch_status = r.status;
		channel->prefetch_track = r.track;
		channel->prefetch_result = r.result == T_OK ? ret_t{} : qarn_make_ret(r.result, QARN_FFL, "source");

		EXPECT_EQ(ret_code(planner->prepare(now)), r.result);
		EXPECT_EQ(planner->get_last_prefetch_result(), r.reason);
		EXPECT_EQ(next_id(), r.next);
		EXPECT_EQ(channel->prefetch_asked_playing, "playing");
	}
	EXPECT_STREQ(prefetch_reason_name(11), "ERROR: missing mapping");
}

TEST_F(prefetch_choice_test, MissingChannelIsNotFoundAndKeepsTheNextEntry)
{
	app->find<fake_soundzone>()->channel_id = "gone";
	ASSERT_FALSE(planner->qarn_event_handler(app.get(), {PLAYBACK_SOURCE_CHANGED, now, QARN_FFL, {}}));
	const ret_t r = planner->prepare(now);
	EXPECT_EQ(ret_code(r), FAIL_NOT_FOUND);
	EXPECT_NE(ret_to_string(r).find("Couldn't find or create a channel with ID: 'gone'"), std::string::npos);
	EXPECT_EQ(planner->get_last_prefetch_result(), PREFETCH_REASON_UNKNOWN);
	EXPECT_EQ(next_id(), "");
}

// A failed precondition leaves the last plan's reason and the entries.
TEST_F(prefetch_choice_test, PreconditionsStopPlanningBeforeAnyChoice)
{
	add_track("wanted");
	add_future("wanted", now + MINUTE);
	EXPECT_FALSE(planner->prepare(now));
	ASSERT_EQ(planner->get_last_prefetch_result(), PREFETCH_REASON_FROM_TIMELINE);
	clear_entries();

	ASSERT_FALSE(planner->qarn_event_handler(app.get(), {DISKCACHE_WRITE_ERROR, now, QARN_FFL, {}}));
	EXPECT_EQ(ret_code(planner->prepare(now)), FAIL);
	EXPECT_EQ(ret_code(planner->get_last_prefetch_error()), FAIL);
	EXPECT_EQ(planner->get_last_prefetch_result(), PREFETCH_REASON_FROM_TIMELINE);
	ASSERT_FALSE(planner->qarn_event_handler(app.get(), {CLEAN_JOB_COMPLETE, now, QARN_FFL, {}}));

	ASSERT_FALSE(cache->set_read_only(true, "test", QARN_FFL));
	EXPECT_EQ(ret_code(planner->prepare(now)), FAIL_READ_ONLY);
	ASSERT_FALSE(cache->set_read_only(false, "test", QARN_FFL));

	fill_cache(cache->get_max_bytes());
	EXPECT_EQ(ret_code(planner->prepare(now)), FAIL_DISKCACHE_FULL);
	fill_cache(0);

	task_script scheduler;
	scheduler.results.push_back(QARN_RET(FAIL, "no schedule"));
	tm->register_task(make_task_def("scheduler::update", 60 * NS_PER_SEC, 60 * NS_PER_SEC, scheduler.fn(), 0, 0,
					nullptr, 0));
	const std::shared_ptr<qarn_task> update = tm->get_concrete_task("scheduler::update");
	ASSERT_FALSE(tm->execute_task(*update, clock.wall));
	EXPECT_EQ(ret_code(planner->prepare(now)), FAIL_UNAVAILABLE);
	EXPECT_EQ(next_id(), "");

	ASSERT_FALSE(tm->execute_task(*update, clock.wall));
	EXPECT_FALSE(planner->prepare(now));
	EXPECT_EQ(next_id(), "wanted");
}

} // namespace
} // namespace qarn::test
