#include "qarn/playback_plan/plan_future_generator.h"

#include "tests/qarn/playback_plan/plan_fixtures.h"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::test;

namespace {

struct generation_case {
	const char *name;
	playback_plan plan;
	started_id_set started;
	std::vector<std::string> items;
	// Start of each entry, minutes after NOW.
	std::vector<double> starts;
};

TEST(PlanFutureGenerator, WalksTheNextOptions)
{
	const time_point_ns past = NOW - MIN;
	const time_point_ns ahead = NOW + 10 * MIN;
	playback_plan progressed = make_plan({{"a", {1}}, {"b", {2}}, {"c", {}}});
	progressed.status = playback_plan_status{false, 90 * NS_PER_SEC};
	playback_plan by_options = make_plan({{"a", {1}}, {"b", {2}}, {"c", {}}}, std::nullopt);
	by_options.next_item_index_options = {{0, NOW + MIN, std::nullopt}, {1, std::nullopt, std::nullopt}};
	playback_plan no_valid_option = by_options;
	no_valid_option.next_item_index_options = {{0, NOW + MIN, std::nullopt}, {1, std::nullopt, NOW}};
	const generation_case cases[] = {
		{"three in a row", make_plan({{"a", {1}}, {"b", {2}}, {"c", {}}}), {}, {"a", "b", "c"}, {0, 3, 6}},
		{"a started item is left out and does not move time", make_plan({{"a", {1}}, {"b", {2}}, {"c", {}}}),
		 {"b"}, {"a", "c"}, {0, 3}},
		{"two items offering each other", make_plan({{"a", {1}}, {"b", {0}}}), {}, {"a", "b"}, {0, 3}},
		{"a past item is skipped at the same time", make_plan({{"a", {1}}, {"b", {2}, 3 * MIN, std::nullopt, past},
							      {"c", {}}}),
		 {}, {"a", "c"}, {0, 3}},
		{"an item ahead waits for its window", make_plan({{"a", {}, 3 * MIN, ahead}}), {}, {"a"}, {10}},
		{"progress is the current item's start offset", progressed, {}, {"a", "b", "c"}, {0, 1.5, 4.5}},
		{"a cycle of started items ends", make_plan({{"a", {1}}, {"b", {0}}}), {"a", "b"}, {}, {}},
		{"an index out of bounds ends the walk", make_plan({{"a", {7}}}), {}, {"a"}, {0}},
		{"a current index out of bounds makes nothing", make_plan({{"a", {}}}, 7), {}, {}, {}},
		{"no current item: the first option in its window starts", by_options, {}, {"b", "c"}, {0, 3}},
		{"no current item and no option in its window makes nothing", no_valid_option, {}, {}, {}},
	};
	for (const generation_case &c : cases) {
		qarn_timeline_entries timeline(50, "timeline");
		qarn_timeline_entries future(0, "future");
		ASSERT_FALSE(populate_future_from_playback_plan(fetched_playback_plan{c.plan, NOW}, timeline, future,
							       c.started, NOW))
			<< c.name;
		EXPECT_EQ(item_ids(future), c.items) << c.name;
		std::vector<double> starts;
		for (const qarn_timeline_entry &entry : future)
			starts.push_back(static_cast<double>(entry.playback_start - NOW) / static_cast<double>(MIN));
		EXPECT_EQ(starts, c.starts) << c.name;
		EXPECT_EQ(future.get_first_play_pos(), qarn_timeline_entries::FIRST_PLAY_POS) << c.name;
	}
}

TEST(PlanFutureGenerator, EntryCarriesTheItem)
{
	playback_plan plan = make_plan({{"a", {}, 3 * MIN, NOW + 10 * MIN}});
	plan.items[0].settings.gain = -4.5F;
	plan.items[0].origin = origin_schedule{"schedule-1", "playlist-9"};
	plan.items[0].resource = http::url("https://media.test/a.ogg");
	const qarn_timeline_entry entry = timeline_entry_from_item(plan.items[0], NOW);
	EXPECT_STREQ(entry.track_id.c_str(), "track:a");
	EXPECT_EQ(entry.item_id, "a");
	EXPECT_EQ(entry.gain, -4.5F);
	EXPECT_EQ(entry.content_provider, content_provider_id::KELVANE);
	EXPECT_STREQ(entry.collection_id, "playlist-9");
	EXPECT_TRUE(entry.has_flags(timeline_flag::AfterPause));
	EXPECT_EQ(entry.playback_start, NOW + 10 * MIN);
	ASSERT_TRUE(entry.audio_url);
	EXPECT_EQ(entry.audio_url->host, "media.test");
	EXPECT_TRUE(qarn_timeline_entry_data_vesk_accessor::has_vesk_data(entry));
}

TEST(PlanFutureGenerator, FollowsThePlayingItem)
{
	qarn_timeline_entries timeline(50, "timeline");
	qarn_timeline_entry playing = timeline_entry_from_item(make_item({"b", {2}}), NOW - MIN);
	playing.set_flags(timeline_flag::Started);
	ASSERT_FALSE(timeline.append_entry(playing));
	qarn_timeline_entries future(0, "future");
	ASSERT_FALSE(populate_future_from_playback_plan(
		fetched_playback_plan{make_plan({{"a", {1}}, {"b", {2}}, {"c", {}}}), NOW - 2 * MIN}, timeline, future,
		{}, NOW));
	EXPECT_EQ(item_ids(future), (std::vector<std::string>{"c"}));
	EXPECT_EQ(future.get_first_play_pos(), qarn_timeline_entries::FIRST_PLAY_POS + 1);
	EXPECT_EQ(future.begin()->playback_start, NOW + 2 * MIN) << "c starts where b ends";

	// A stopped entry is followed from now, by the plan's current item.
	{
		const timeline_lock_scope lock = timeline.get_lock_scope(QARN_FFL);
		timeline.begin()->set_flags(timeline_flag::Stopped);
	}
	ASSERT_FALSE(populate_future_from_playback_plan(
		fetched_playback_plan{make_plan({{"a", {1}}, {"b", {2}}, {"c", {}}}), NOW - 2 * MIN}, timeline, future,
		{}, NOW));
	EXPECT_EQ(item_ids(future), (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_EQ(future.begin()->playback_start, NOW);

	// Something that is no plan item started after the plan came: no future.
	qarn_timeline_entries local(50, "timeline");
	qarn_timeline_entry track(radio_entry);
	track.playback_start = NOW - MIN;
	track.duration = 3 * MIN;
	track.set_flags(timeline_flag::Started);
	ASSERT_FALSE(local.append_entry(track));
	ASSERT_FALSE(populate_future_from_playback_plan(fetched_playback_plan{make_plan({{"a", {}}}), NOW - 2 * MIN},
						       local, future, {}, NOW));
	EXPECT_EQ(future.get_count(), 0);
}

TEST(PlanFutureGenerator, ImmediateItemIsFollowedFromItsEnd)
{
	const fetched_playback_plan fetched{make_plan({{"a", {1}}, {"b", {}}}), NOW};
	qarn_timeline_entries timeline(50, "timeline");
	qarn_timeline_entries future(0, "future");
	const playback_item queued = make_item({"q", {0}, 2 * MIN});
	ASSERT_FALSE(populate_future_from_item(&fetched, timeline, future, {}, queued, NOW));
	ASSERT_EQ(item_ids(future), (std::vector<std::string>{"q", "a", "b"}));
	EXPECT_TRUE(future.begin()->has_flags(timeline_flag::Immediate));
	EXPECT_EQ(future.begin()[1].playback_start, NOW + 2 * MIN) << "no overlap with the immediate item";
	EXPECT_EQ(future.begin()[2].playback_start, NOW + 5 * MIN);

	ASSERT_FALSE(populate_future_from_item(nullptr, timeline, future, {}, queued, NOW));
	EXPECT_EQ(item_ids(future), (std::vector<std::string>{"q"})) << "without a plan, the item alone";
}

TEST(PlanFutureGenerator, NextOptionWindows)
{
	const std::vector<next_index_option> options{{1, NOW + MIN, std::nullopt}, {2, std::nullopt, NOW}, {3, NOW, NOW + MIN}};
	EXPECT_EQ(find_valid_next_index(options, NOW), 3) << "an ended window and one not begun are passed";
	EXPECT_EQ(find_valid_next_index(options, NOW - 1), 2);
	EXPECT_EQ(find_valid_next_index(options, NOW + MIN), 1);
	EXPECT_EQ(find_valid_next_index({}, NOW), std::nullopt);
}

TEST(PlanFutureGenerator, PreviousItem)
{
	playback_plan plan = make_plan({{"a", {1}}, {"b", {}}});
	plan.items[1].previous_index = 0;
	qarn_timeline_entries timeline(50, "timeline");
	EXPECT_FALSE(find_previous_item(plan, timeline)) << "nothing played";
	qarn_timeline_entry playing = timeline_entry_from_item(plan.items[1], NOW);
	playing.set_flags(timeline_flag::Started);
	ASSERT_FALSE(timeline.append_entry(playing));
	const std::optional<playback_item> previous = find_previous_item(plan, timeline);
	ASSERT_TRUE(previous);
	EXPECT_EQ(previous->id, "a");
	plan.items[1].previous_index = 5;
	EXPECT_FALSE(find_previous_item(plan, timeline)) << "an index outside the items";
}

} // namespace
