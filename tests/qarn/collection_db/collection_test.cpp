/*
 * Tests a single collection: its header, track list, packed form, tasks and reactions to events.
 * load_json takes the header and names the snapshot the back end has; set_tracks with a complete
 * list makes the held tracks match it, and until then has_current_snapshot is false. Fetches run
 * through a task that needs an update token, and a fetcher that only counts its starts takes the
 * place of the network. Time is the fixture's clock, moved by hand, so next_run can be compared
 * exactly.
 */
#include "protos/module-data/module_data.pb.h"
#include "qarn/event.h"
#include "tests/qarn/collection_db/collection_fixture.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "tests/support/log_search.h"

#include "util/nlohmann_json.h"

namespace qarn::test {
namespace {

class Collection : public collection_fixture {};

// Counts the fetches a collection starts and what they were given.
struct recording_fetcher final : qarn_fetch_collection_interface {
	// Points to a counter in the test's body, so the count does not depend on one fetcher object;
	// the counter has to outlive the collection.
	int *starts;
	explicit recording_fetcher(int *s) : starts(s) {}
	ret_t start_collection_header_fetch(qarn_promise *, time_point_ns) override
	{
		++*starts;
		return {};
	}
};

TEST_F(Collection, EmptyIdIsRefused)
{
	ret_t error;
	// Refusal is a null pointer plus the reason in error. Both the file path and the task names
	// are made from the id, so a collection cannot do without one.
	EXPECT_EQ(qarn_collection::create(collection_peers_of(app.get()), "", {}, &error), nullptr);
	ASSERT_TRUE(error);
	EXPECT_EQ(error->get_message(), "Collection has no id");
}

TEST_F(Collection, TrackEntriesAndLookups)
{
	auto c = make("c1");
	const collection_entry *entry = nullptr;
	struct {
		int32_t index;
		ret_code_t code;
		const char *message;
	} unloaded[] = {
		{-1, FAIL_BAD_INDEX, "bad index -1 < 0"},
		{0, FAIL_NOT_LOADED, "collection not valid c1"},
	};
	for (const auto &u : unloaded) {
		const ret_t ret = c->get_track_entry(u.index, &entry);
		ASSERT_TRUE(ret);
		EXPECT_EQ(ret->get_code(), u.code);
		EXPECT_EQ(ret->get_message(), u.message);
	}

	c = fetched("c1", {"a", "b", "c"});
	ASSERT_FALSE(c->get_track_entry(2, &entry));
	EXPECT_EQ(entry->track_id.view(), "c");
	const ret_t past = c->get_track_entry(3, &entry);
	ASSERT_TRUE(past);
	EXPECT_EQ(past->get_message(), "bad index 3 >= num_tracks (3)");
	EXPECT_TRUE(c->is_ready());

	entry = nullptr;
	// A value no lookup returns, to show that a miss counts as success and leaves both outputs
	// untouched. A caller has to set them beforehand to tell a miss from a hit.
	int32_t index = -7;
	ASSERT_FALSE(c->find_track("zzz", &entry, &index));
	EXPECT_EQ(entry, nullptr);
	EXPECT_EQ(index, -7);
	ASSERT_FALSE(c->find_track("b", &entry, &index));
	EXPECT_EQ(index, 1);
	EXPECT_EQ(c->find_track("", &entry, &index)->get_message(), "empty track_id");

	// The arguments are a start and a maximum count: from index 1 only two of the ten asked for
	// exist. A start at the end of the list gives an empty result, not an error.
	EXPECT_EQ(c->get_track_ids(1, 10).size(), 2u);
	EXPECT_TRUE(c->get_track_ids(3, 1).empty());
	EXPECT_TRUE(c->contains_track(qarn_track_id("a")));
}

TEST_F(Collection, HeaderFromTheCatalogue)
{
	captured_log logs;
	auto c = make("pl1");
	ASSERT_FALSE(c->load_json({{"id", "pl1"},
				   {"name", ""},
				   {"presentAs", "station"},
				   {"presets", {{"playbackMode", "Linear"}}},
				   {"display", {{"image", {{"sizes", {{"teaser", "https://img/t.jpg"}}}}}}},
				   {"trackStatistics",
				    {{"explicit", 3}, {"playable", 40}, {"playableDuration", 9000}, {"total", 42}}}}));
	EXPECT_TRUE(c->has_valid_header());
	EXPECT_EQ(c->get_title(), "(no title)");
	EXPECT_EQ(c->get_collection_type(), "station");
	EXPECT_EQ(c->get_image_uri(), "https://img/t.jpg");
	// Another case of the mode's text is not the mode.
	EXPECT_EQ(c->get_play_order(), play_order_t::shuffled);
	EXPECT_EQ(count_containing(logs, "Unknown play_order: 'Linear, setting play_order to SHUFFLE"), 1u) << first_containing(logs, "Unknown");
	// No snapshot: a random decimal one, so the tracks are fetched again.
	EXPECT_FALSE(c->get_snapshot_id().empty());
	EXPECT_EQ(c->get_snapshot_id().find_first_not_of("0123456789"), std::string::npos);
	EXPECT_EQ(count_containing(logs, "Snapshot ID was empty for collection '"), 1u);
	EXPECT_FALSE(c->has_current_snapshot());

	collection_data data;
	ASSERT_FALSE(c->pack_data(data));
	// The catalogue's total is kept as the expected number of tracks, against which an empty list
	// is judged later. The licensed duration comes from playableDuration.
	EXPECT_EQ(data.num_tracks_expected(), 42);
	EXPECT_EQ(data.licensed_duration().seconds(), 9000);

	// Durations the nanoseconds cannot hold, or that no collection has, read
	// as none and are logged; the rest of the header is taken.
	for (const nlohmann::json &seconds : {nlohmann::json(INT64_MAX), nlohmann::json(9223372037),
					      nlohmann::json(1e30), nlohmann::json(-5), nlohmann::json(-1e30)}) {
		// A new log for each value, so the count of 2 below stands for one message per duration
		// field.
		captured_log odd;
		ASSERT_FALSE(c->load_json({{"id", "pl1"},
					   {"trackStatistics",
					    {{"playableDuration", seconds}, {"totalDuration", seconds}, {"total", 7}}}}))
			<< seconds;
		EXPECT_EQ(c->get_total_duration(), 0) << seconds;
		ASSERT_FALSE(c->pack_data(data));
		EXPECT_EQ(data.licensed_duration().seconds(), 0) << seconds;
		EXPECT_EQ(data.num_tracks_expected(), 7);
		EXPECT_EQ(count_containing(odd, "Ignoring the catalogue's"), 2u) << seconds;
	}
	// Signed 64-bit nanoseconds end at about 9223372036.85 seconds, so this is the largest whole
	// number that fits, one below the 9223372037 refused above.
	ASSERT_FALSE(c->load_json({{"id", "pl1"}, {"trackStatistics", {{"totalDuration", 9223372036}}}}));
	EXPECT_EQ(c->get_total_duration(), 9223372036 * NS_PER_SEC);

	// A header is taken only when it names this collection; another id and a missing id fail with
	// different errors.
	EXPECT_EQ(c->load_json({{"id", "other"}})->get_message(),
		  "Collection ID mismatch. Received: 'other', expected: 'pl1'");
	EXPECT_EQ(c->load_json({{"name", "x"}})->get_code(), FAIL_MISS_DATA);
}

TEST_F(Collection, CompleteListReplacesSnapshotOnlyWhenItHoldsTracks)
{
	auto c = fetched("c2", {"a", "b"});
	EXPECT_TRUE(c->has_current_snapshot());
	// The header now names a snapshot the held tracks were not fetched for, so they stop being
	// current without being dropped.
	ASSERT_FALSE(c->load_json({{"id", "c2"}, {"snapshot", "snap-2"}, {"trackStatistics", {{"total", 2}}}}));
	EXPECT_FALSE(c->has_current_snapshot());

	// An empty complete list of a collection the back end says is not empty
	// is refused, and the held list stays.
	const ret_t ret = c->set_tracks({}, false, clock.wall);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_MISS_DATA);
	EXPECT_EQ(ret->get_message(), "Expected to have tracks to set but got none");
	EXPECT_FALSE(c->has_current_snapshot());
	EXPECT_EQ(c->get_num_tracks(), 2);

	// A collection with nothing yet takes an empty early page.
	auto fresh = make("c2b");
	ASSERT_FALSE(fresh->load_json({{"id", "c2b"}, {"snapshot", "s"}, {"trackStatistics", {{"total", 9}}}}));
	// The second argument marks an early page. An empty one is accepted although the header
	// announces 9 tracks.
	EXPECT_FALSE(fresh->set_tracks({}, true, clock.wall));
	EXPECT_TRUE(fresh->is_tracks_loaded());

	// One track against an expected total of 2 is accepted: only an empty list is refused, not a
	// short one. The duration is now that of this single track.
	ASSERT_FALSE(c->set_tracks({{{qarn_track_id("a"), false}, 5 * NS_PER_SEC}}, false, clock.wall));
	EXPECT_TRUE(c->has_current_snapshot());
	EXPECT_EQ(c->get_time_last_fetched_contents(), clock.wall);
	EXPECT_EQ(c->get_total_duration(), 5 * NS_PER_SEC);
}

// A refetch of a long list hands over early pages; the held list stays
// whole, in memory and in its file, until the complete list is here.
TEST_F(Collection, RefetchKeepsThePreviousListUntilComplete)
{
	std::vector<std::string> ids;
	for (int i = 0; i < 500; ++i)
		ids.push_back("t" + std::to_string(i));
	auto c = fetched("big", ids);
	// The new header announces 140 tracks while 500 are held, so a list replaced too early would
	// show in the count.
	ASSERT_FALSE(c->load_json({{"id", "big"}, {"snapshot", "snap-2"}, {"trackStatistics", {{"total", 140}}}}));
	auto page = [](int n) {
		std::vector<fetched_track> out;
		for (int i = 0; i < n; ++i)
			out.push_back({{qarn_track_id("new" + std::to_string(i)), false}, NS_PER_SEC});
		return out;
	};
	ASSERT_FALSE(c->set_tracks(page(40), true, clock.wall));
	EXPECT_EQ(c->get_num_tracks(), 500);
	// Unloaded on purpose: the next page arrives while the old list exists only in the file, and
	// saving the page would destroy it.
	ASSERT_FALSE(c->unload_data(QARN_FFL));
	// The page already holds all 140 announced tracks, yet it does not replace the list.
	// Completeness is told by the flag, not by the count.
	ASSERT_FALSE(c->set_tracks(page(140), true, clock.wall));
	EXPECT_EQ(c->get_num_tracks(), 500) << "the file's list was read, not overwritten";
	EXPECT_FALSE(c->has_current_snapshot());

	ASSERT_FALSE(c->set_tracks(page(140), false, clock.wall));
	EXPECT_EQ(c->get_num_tracks(), 140);
	EXPECT_TRUE(c->has_current_snapshot());
}

TEST_F(Collection, PackAndUnpack)
{
	auto c = fetched("c3", {"a"});
	c->set_play_order(play_order_t::linear);
	collection_data data;
	ASSERT_FALSE(c->pack_data(data));
	EXPECT_EQ(data.play_order(), PLAY_ORDER_LINEAR);
	EXPECT_EQ(data.num_tracks(), 1);

	// A type text that is not recognised is not kept; it reads back as "station" below.
	data.set_collection_type("tesselmark");
	// An unknown play order, by contrast, stays unknown through unpacking and packing instead of
	// turning into shuffled.
	data.set_play_order(PLAY_ORDER_UNKNOWN);
	// The id's hash comes from the id, whatever the file says of it.
	const uint32_t hash = c->get_id_hash();
	EXPECT_EQ(data.id_hash(), hash);
	data.set_id_hash(hash + 1);
	auto restored = make("c3");
	ASSERT_FALSE(restored->unpack_data(data));
	EXPECT_EQ(restored->get_id_hash(), hash);
	data.clear_id_hash();
	ASSERT_FALSE(restored->unpack_data(data));
	EXPECT_EQ(restored->get_id_hash(), hash);
	EXPECT_EQ(restored->get_collection_type(), "station");
	EXPECT_EQ(restored->get_play_order(), play_order_t::unknown);
	EXPECT_FALSE(restored->is_tracks_loaded());
	// The count comes from the packed data, although no list is loaded.
	EXPECT_EQ(restored->get_num_tracks(), 1);
	collection_data again;
	ASSERT_FALSE(restored->pack_data(again));
	EXPECT_EQ(again.play_order(), PLAY_ORDER_UNKNOWN);
	EXPECT_EQ(again.snapshot_id_hash(), data.snapshot_id_hash());

	// The id is required even when the object already has one of its own.
	data.clear_id();
	EXPECT_EQ(restored->unpack_data(data)->get_message(), "No id");
}

TEST_F(Collection, FetchRunsOnlyWhileATokenIsHeld)
{
	int starts = 0;
	auto c = make("c4", [&starts](const collection_peers &, std::shared_ptr<qarn_collection>) {
		return std::make_shared<recording_fetcher>(&starts);
	});
	// Registering creates the fetch and validity tasks; the lookup on the next line would find
	// nothing before it.
	c->doregister();
	auto task = tm->get_concrete_task(c->fetch_task_name());
	ASSERT_TRUE(task);
	EXPECT_EQ(task->next_run, clock.steady + 60 * SEC);

	// Without a token the run succeeds as a task run and asks nothing.
	run_due(*task);
	EXPECT_EQ(starts, 0);
	// A run that had nothing to do still moves on to the regular interval of 21600 seconds, six
	// hours.
	EXPECT_EQ(task->next_run, clock.steady + 21600 * SEC);

	// The first holder pulls the fetch forward to the present moment.
	auto first = c->acquire_update_token();
	EXPECT_EQ(task->next_run, clock.steady);
	// One second apart, so the two cases differ: a poll by the second holder would set next_run to
	// the new time, but it stays one second behind.
	clock.advance(SEC);
	auto second = c->acquire_update_token();
	EXPECT_EQ(first, second);
	EXPECT_EQ(task->next_run, clock.steady - SEC) << "a second holder polls nothing";
	EXPECT_FALSE(c->has_no_update_tokens());
	run_due(*task);
	EXPECT_EQ(starts, 1);

	// Both pointers share one token, so the collection is without holders only when both are gone.
	first.reset();
	second.reset();
	EXPECT_TRUE(c->has_no_update_tokens());
	// After a full release the next holder counts as the first again and asks for a fetch at once.
	auto third = c->acquire_update_token();
	EXPECT_EQ(task->next_run, clock.steady);
	c->unregister_tasks();
	EXPECT_FALSE(tm->get_task(c->fetch_task_name()));
	EXPECT_FALSE(tm->get_task(c->validity_task_name()));
}

// The push channel's changes of a collection, 0.9 a second for ten minutes,
// each asking as its handler does (a header poll with no delay): a fetch
// every few seconds, not one a change, and the last change still fetched.
TEST_F(Collection, PushedChangesFetchEveryFewSecondsNotOnceEach)
{
	int starts = 0;
	auto c = make("c-pushed", [&starts](const collection_peers &, std::shared_ptr<qarn_collection>) {
		return std::make_shared<recording_fetcher>(&starts);
	});
	c->doregister();
	// Held for the whole test, because a run without a token starts no fetch and the count would
	// stay at 0.
	const auto token = c->acquire_update_token();
	auto task = tm->get_concrete_task(c->fetch_task_name());
	ASSERT_TRUE(task);
	run_due(*task);
	ASSERT_EQ(starts, 1);

	constexpr duration_ns FLOOD = 600 * SEC;
	constexpr duration_ns EVERY = 1111 * NS_PER_MS;
	constexpr duration_ns GAP = qarn_task_manager_interface::PACED_GAP;
	// 541 requests in all: the last step begins at 540 * 1.111 = 599.94 seconds, just under the
	// 600.
	for (duration_ns t = 0; t < FLOOD; t += EVERY) {
		clock.advance(EVERY);
		ASSERT_FALSE(c->request_header_poll(0));
		// As its timer would start it.
		if (task->next_run <= clock.steady)
			run_due(*task);
	}
	// Subtracting 1 leaves out the fetch made before the flood. At most one fetch fits in each
	// gap, plus one at the edge.
	EXPECT_LE(starts - 1, static_cast<int>(FLOOD / GAP) + 1);
	// After a gap ends, the next change is at most one EVERY away, so two fetches lie no further
	// apart than GAP + EVERY.
	EXPECT_GE(starts - 1, static_cast<int>(FLOOD / (GAP + EVERY)) - 1) << "the changes are still fetched";
	EXPECT_TRUE(task->last_run == clock.steady || task->next_run <= clock.steady + GAP)
		<< "the last change is fetched";
	c->unregister_tasks();
}

// The hourly check reads an unloaded list for the purpose, asks for a fetch
// at the first track the catalogue no longer offers, and unloads it again.
TEST_F(Collection, ValidityCheckFetchesWhenATrackBecameUnavailable)
{
	auto c = fetched("v", {"a", "b"});
	c->doregister();
	auto validity = tm->get_concrete_task(c->validity_task_name());
	auto fetch = tm->get_concrete_task(c->fetch_task_name());
	ASSERT_TRUE(validity && fetch);
	EXPECT_EQ(validity->next_run, clock.steady + 15 * SEC);
	ASSERT_FALSE(c->unload_data(QARN_FFL));

	run_due(*validity);
	// The fetch was due 60 seconds after registration, and running the check moved the clock on by
	// 15, so 45 seconds remain: the schedule is untouched.
	EXPECT_EQ(fetch->next_run, clock.steady + 45 * SEC) << "nothing unavailable: no fetch asked";
	EXPECT_FALSE(c->is_tracks_loaded());

	// Set directly on the record, so no event reaches the collection and only the check can notice
	// it.
	track_db->tracks["b"].flags |= track_flag::UNAVAILABLE;
	run_due(*validity);
	// The fetch is pulled forward to one millisecond from now instead of waiting for its regular
	// turn.
	EXPECT_EQ(fetch->next_run, clock.steady + NS_PER_MS);
	EXPECT_FALSE(c->is_tracks_loaded());
	c->unregister_tasks();
}

TEST_F(Collection, EventsFlagTheStatistics)
{
	auto c = fetched("c5", {"a", "b"});
	// This first read brings the counts up to date, so whatever is_recompute_due reports
	// afterwards comes from the events.
	EXPECT_EQ(c->get_num_tracks_playable(), 2);
	EXPECT_FALSE(c->is_recompute_due(clock.wall));

	auto event = [](t_event type, qarn_event_data data) {
		qarn_event e;
		e.type = type;
		e.data = std::move(data);
		return e;
	};
	// The setting "volume" has no bearing on which tracks can play, so nothing is flagged;
	// filter_explicit below does.
	ASSERT_FALSE(c->qarn_event_handler(app.get(), event(CONFIG_CHANGED, qarn_event_config_key{"volume"})));
	EXPECT_FALSE(c->is_recompute_due(clock.wall));
	ASSERT_FALSE(c->qarn_event_handler(app.get(), event(TRACK_CACHE_STATUS_UPDATED, std::string("other"))));
	EXPECT_FALSE(c->is_recompute_due(clock.wall));
	// The payload is a track id, and only one that is in this collection's list flags the counts.
	ASSERT_FALSE(c->qarn_event_handler(app.get(), event(TRACK_CACHE_STATUS_UPDATED, std::string("b"))));
	EXPECT_TRUE(c->is_recompute_due(clock.wall));
	// Reading recomputes and clears the flag, so the next event has to set it anew.
	EXPECT_EQ(c->get_num_tracks_playable(), 2);
	ASSERT_FALSE(c->qarn_event_handler(app.get(), event(CONFIG_CHANGED, qarn_event_config_key{"filter_explicit"})));
	EXPECT_TRUE(c->is_recompute_due(clock.wall));

	// A payload of the wrong kind is refused, not trusted.
	EXPECT_TRUE(c->qarn_event_handler(app.get(), event(CONFIG_CHANGED, std::string("filter_explicit"))));
	// The track file records its content provider, and a list obtained under a former provider no
	// longer counts as current.
	ASSERT_FALSE(c->qarn_event_handler(app.get(), event(CONTENT_PROVIDER_CHANGED, {})));
	EXPECT_FALSE(c->has_current_snapshot());
}

TEST_F(Collection, UnloadFreesTheListAndKeepsTheCounts)
{
	auto c = fetched("c6", {"a", "b"});
	EXPECT_GT(c->get_memory_usage(), 136u);
	ASSERT_FALSE(c->unload_data(QARN_FFL));
	EXPECT_FALSE(c->is_tracks_loaded());
	EXPECT_EQ(c->get_num_tracks(), 2);
	// Without the list the figure is the same fixed amount whatever the number of tracks was,
	// while the count of 2 is kept.
	EXPECT_EQ(c->get_memory_usage(), 136u);
	// Unloading again is no error, so a caller need not check first.
	ASSERT_FALSE(c->unload_data(QARN_FFL));
}

} // namespace
} // namespace qarn::test
