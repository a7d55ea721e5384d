// The playback-event reports against the playback service of the loopback
// back end: entries of the playback plan and orphan events.

#include "qarn/timeline/entry_filter.h"
#include "tests/qarn/scrobbler/scrobbler_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"

#include <algorithm>
#include <filesystem>
#include <set>

using namespace qarn;
using namespace qarn::test;
using enum timeline_flag;
using json = nlohmann::json;

namespace {

class ScrobbleVesk : public scrobbler_fixture {
protected:
	std::vector<scrobble_status_t> orphan_statuses() const
	{
		std::vector<scrobble_status_t> out;
		const qarn_playback_event_container orphans = timeline->get_orphan_playback_events();
		for (const auto &event : orphans.events())
			out.push_back(event->scrobble_status);
		return out;
	}

	static std::vector<std::string> playback_ids(const json &input)
	{
		std::vector<std::string> out;
		for (const json &event : input["events"])
			out.push_back(event.value("playbackId", "-"));
		return out;
	}
};

} // namespace

TEST_F(ScrobbleVesk, PlanEntriesWaitWhileThePlanIsOff)
{
	append(plan_entry("p1", "item-1", {1000}));
	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
	EXPECT_TRUE(reports().empty());
	const qarn_timeline_entry_vesk_filter plan_entries;
	EXPECT_TRUE(scrobbler->has_pending_scrobbles(plan_entries));
}

// A stored window full of plan entries while the plan is off: the radio
// entries stored behind them are reported, and the plan entries are moved
// behind the others once, not rewritten on every run.
TEST_F(ScrobbleVesk, StoredPlanEntriesWhileThePlanIsOffHoldUpNoneBehindThem)
{
	std::vector<qarn_timeline_entry> batch;
	for (int i = 0; i < 20; ++i) {
		batch.push_back(plan_entry("p" + std::to_string(i), "item-" + std::to_string(i), {1000}));
		batch.back().timeline_hash = static_cast<uint32_t>(i);
	}
	for (int i = 0; i < 5; ++i) {
		batch.push_back(played("r" + std::to_string(i)));
		batch.back().timeline_hash = static_cast<uint32_t>(100 + i);
	}
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		timeline->get_unscrobbled_storage().persist_unscrobbled_entries(std::move(batch));
	}
	EXPECT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
	test::captured_log logs;
	for (int run = 0; run < 40; ++run) {
		(void)run_task();
		EXPECT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
	}
	std::set<std::string> tracks;
	for (const json &body : radio_bodies(201))
		tracks.insert(body.value("track_id", ""));
	EXPECT_EQ(tracks, (std::set<std::string>{"r0", "r1", "r2", "r3", "r4"}));
	EXPECT_EQ(radio_bodies().size(), 5u);
	EXPECT_TRUE(reports().empty());
	EXPECT_EQ(count_containing(logs, "Stored entries that cannot be reported now go behind the others"), 1u);
	const qarn_timeline_entry_vesk_filter plan_entries;
	EXPECT_TRUE(scrobbler->has_pending_scrobbles(plan_entries)) << "the plan entries are kept";
	EXPECT_EQ(timeline->get_unscrobbled_storage().get_entries().get_count(), 20);
}

// Plan entries moved behind the others before a restart are not moved again
// after it: what waits behind the stored window is known from its records.
TEST_F(ScrobbleVesk, StoredPlanEntriesMovedBeforeARestartStayWhereTheyAre)
{
	std::vector<qarn_timeline_entry> batch;
	for (int i = 0; i < 40; ++i) {
		batch.push_back(plan_entry("p" + std::to_string(i), "item-" + std::to_string(i), {1000}));
		batch.back().timeline_hash = static_cast<uint32_t>(i);
	}
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		timeline->get_unscrobbled_storage().persist_unscrobbled_entries(std::move(batch));
	}
	const auto runs = [this](int count) {
		for (int run = 0; run < count; ++run) {
			(void)run_task();
			EXPECT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
		}
	};
	const char *moved = "Stored entries that cannot be reported now go behind the others";
	{
		test::captured_log logs;
		runs(5);
		EXPECT_EQ(count_containing(logs, moved), 1u);
	}
	restart();
	const std::string write_file = app->get_session()->get_state_file_path("unscrobbled_tracks_write");
	const uintmax_t stored = std::filesystem::file_size(write_file);
	test::captured_log logs;
	runs(30);
	EXPECT_EQ(count_containing(logs, moved), 0u);
	EXPECT_EQ(count_containing(logs, "Session marked dirty"), 0u);
	EXPECT_EQ(std::filesystem::file_size(write_file), stored);
	const qarn_timeline_entry_vesk_filter plan_entries;
	EXPECT_TRUE(scrobbler->has_pending_scrobbles(plan_entries)) << "the plan entries are kept";
	EXPECT_EQ(timeline->get_unscrobbled_storage().get_entries().get_count(), 20);
}

TEST_F(ScrobbleVesk, EachEntryReportsItsPendingEventsWithItsItem)
{
	enable_plan();
	plan->session_id = "s1";
	qarn_timeline_entry older = plan_entry("p1", "item-1", {1000, 2000, 3000});
	// The first event was reported before.
	older.playback_events.set_scrobble_status({older.playback_events.ids()[0]}, scrobble_status_t::Scrobbled);
	append(older);
	append(plan_entry("p2", "item-2", {4000}));
	// Same item as p2: not a "next" for it.
	append(plan_entry("p3", "item-2", {5000}));
	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);

	const std::vector<json> sent = reports();
	ASSERT_EQ(sent.size(), 3u);
	// Newest first; p1 waits behind both with another item.
	EXPECT_EQ(playback_ids(sent[0]), std::vector<std::string>{"item-2"});
	EXPECT_TRUE(sent[0]["hasNext"]);
	EXPECT_EQ(playback_ids(sent[1]), std::vector<std::string>{"item-2"});
	EXPECT_TRUE(sent[1]["hasNext"]);
	EXPECT_EQ(playback_ids(sent[2]), (std::vector<std::string>{"item-1", "item-1"}));
	EXPECT_FALSE(sent[2]["hasNext"]);
	EXPECT_EQ(sent[2]["events"][0]["stop"]["positionMs"], 2000);

	for (const qarn_timeline_entry &entry : timeline->get_entries()) {
		EXPECT_FALSE(entry.has_any_flags(ScrobblePending | Scrobbling | ScrobbledFail));
		for (const auto &event : entry.playback_events.events())
			EXPECT_EQ(event->scrobble_status, scrobble_status_t::Scrobbled);
	}
	// Each reply's plan went to the plan module, with the session its
	// report was sent under.
	EXPECT_EQ(plan->posted_plan_versions, (std::vector<int32_t>{3, 3, 3}));
	EXPECT_EQ(plan->posted_sent_under, (std::vector<std::optional<std::string>>(3, "s1")));
	EXPECT_FALSE(scrobbler->has_pending_scrobbles(qarn_timeline_entry_vesk_filter()));
}

TEST_F(ScrobbleVesk, AReplyThatDoesNotReadEndsTheEntry)
{
	enable_plan();
	append(plan_entry("p1", "item-1", {1000}));
	peer->script({{"service", "vesk"}, {"status", 200}, {"json", {{"data", {{"reportPlayback", 7}}}}}});
	const ret_t r = run_task();
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->get_code(), FAIL_BAD_DATA);
	const qarn_timeline_entry *entry = find_entry("p1");
	EXPECT_TRUE(entry->has_flags(ScrobbledFail));
	EXPECT_EQ(entry->playback_events.events()[0]->scrobble_status, scrobble_status_t::Failed);
	EXPECT_EQ(run_task()->get_code(), FAIL_NO_TRACK_FOUND);
}

TEST_F(ScrobbleVesk, OrphanEventsGoFirstWithoutItemAndNeverHoldUpTheEntries)
{
	enable_plan();
	append(played("radio-1"));
	for (int t : {100, 200})
		ASSERT_FALSE(timeline->add_orphan_playback_event(
			std::make_unique<qarn_playback_event_stop>(T0 + t * NS_PER_MS, t * NS_PER_MS, 1, std::nullopt)));
	// Without a playback token the batch waits, and the entry goes on.
	plan->token.reset();
	test::captured_log logs;
	EXPECT_EQ(run_task()->get_code(), FAIL_UNAVAILABLE);
	EXPECT_EQ(count_containing(logs, "Playback token is not available"), 1u);
	EXPECT_EQ(orphan_statuses(), std::vector<scrobble_status_t>(2, scrobble_status_t::Pending));
	EXPECT_EQ(run_task(), nullptr);
	EXPECT_EQ(reported_tracks(), std::vector<std::string>{"radio-1"});

	plan->token = qarn_jwt_token(scenario_playback_token);
	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
	const std::vector<json> sent = reports();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(playback_ids(sent[0]), (std::vector<std::string>{"-", "-"}));
	EXPECT_FALSE(sent[0]["hasNext"]);
	EXPECT_EQ(orphan_statuses(), std::vector<scrobble_status_t>(2, scrobble_status_t::Scrobbled));
}

TEST_F(ScrobbleVesk, OrphanEventsNoServiceTakesAreNotLeftBeingReported)
{
	// The plan is off: only the scrobbled-tracks service is ready, and it
	// does not report orphan events.
	ASSERT_FALSE(timeline->add_orphan_playback_event(
		std::make_unique<qarn_playback_event_stop>(T0, 0, 1, std::nullopt)));
	append(played("radio-1"));
	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
	EXPECT_EQ(reported_tracks(), std::vector<std::string>{"radio-1"});
	EXPECT_EQ(orphan_statuses(), std::vector<scrobble_status_t>{scrobble_status_t::Pending});
}

// Plan entries stored while the plan is off fill the stored window again
// after they were moved once; radio entries stored by a later outage still
// get their turn, each reported once, and the plan entries are not moved
// again and again while only they wait.
TEST_F(ScrobbleVesk, StoredPlanEntriesMovedOnceHoldUpNoneStoredLater)
{
	const auto store = [&](std::vector<qarn_timeline_entry> batch) {
		{
			const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
			timeline->get_unscrobbled_storage().persist_unscrobbled_entries(std::move(batch));
		}
		EXPECT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
	};
	const auto runs = [&](int count) {
		for (int run = 0; run < count; ++run) {
			(void)run_task();
			EXPECT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
		}
	};
	std::vector<qarn_timeline_entry> plans;
	for (int i = 0; i < 25; ++i) {
		plans.push_back(plan_entry("p" + std::to_string(i), "item-" + std::to_string(i), {1000}));
		plans.back().timeline_hash = static_cast<uint32_t>(i);
	}
	store(std::move(plans));
	runs(20);

	std::vector<qarn_timeline_entry> radio;
	for (int i = 0; i < 5; ++i) {
		radio.push_back(played("r" + std::to_string(i)));
		radio.back().timeline_hash = static_cast<uint32_t>(100 + i);
	}
	store(std::move(radio));
	runs(40);
	std::multiset<std::string> tracks;
	for (const json &body : radio_bodies(201))
		tracks.insert(body.value("track_id", ""));
	EXPECT_EQ(tracks, (std::multiset<std::string>{"r0", "r1", "r2", "r3", "r4"}));
	EXPECT_EQ(radio_bodies().size(), 5u);

	test::captured_log logs;
	runs(20);
	EXPECT_EQ(count_containing(logs, "Stored entries that cannot be reported now go behind the others"), 0u);
	const qarn_timeline_entry_vesk_filter plan_entries;
	EXPECT_TRUE(scrobbler->has_pending_scrobbles(plan_entries)) << "the plan entries are kept";
}

// A plan entry with no playback event left to report (as the quit stores
// one that had none): finished with a record at its first try, in the
// timeline and in the store, not tried again at every run.
TEST_F(ScrobbleVesk, APlanEntryWithoutEventsIsDroppedAtItsFirstTry)
{
	enable_plan();
	for (const bool stored : {false, true}) {
		SCOPED_TRACE(stored ? "stored" : "in the timeline");
		qarn_timeline_entry empty = plan_entry(stored ? "stored" : "live", "item-0", {});
		if (stored) {
			{
				const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
				timeline->get_unscrobbled_storage().persist_unscrobbled_entries({empty});
			}
			ASSERT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
		} else {
			append(empty);
		}
		test::captured_log logs;
		std::vector<ret_code_t> codes;
		for (int round = 0; round < 3; ++round)
			for (const ret_code_t code : run_all())
				codes.push_back(code);
		EXPECT_EQ(std::count(codes.begin(), codes.end(), FAIL_MISS_DATA), 0) << ::testing::PrintToString(codes);
		EXPECT_EQ(count_containing(logs, "Plan entry without playback events to report"), 1u);
		EXPECT_FALSE(scrobbler->has_pending_scrobbles(qarn_timeline_entry_vesk_filter()));
		EXPECT_TRUE(reports().empty());
	}
}
