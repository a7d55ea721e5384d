#include "qarn/timeline/schedulable_source.h"

#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/health/health_modules.h"
#include "qarn/session/session_modules.h"
#include "qarn/timeline/linear.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track_db/prefetch_entry.h"
#include "qarn/framework_modules.h"
#include "tests/qarn/fake_modules.h"
#include "tests/qarn/timeline/fake_sources.h"
#include "tests/qarn/timeline/inert_source.h"
#include "tests/qarn/timeline/pick_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr time_point_ns PICK_T = 1'790'000'000 * NS_PER_SEC;

std::vector<std::string> ids_of(int n)
{
	std::vector<std::string> ids;
	for (int i = 0; i < n; ++i)
		ids.push_back("t" + std::to_string(i));
	return ids;
}

class SourcePick : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		qarn_module_table table = make_module_table();
		register_session_modules(table);
		register_framework_modules(table);
		register_health_modules(table);
		app = make_app(std::move(table));
		ASSERT_EQ(app->start(), nullptr);
		app->add_event_listener("failed_tracks", [this](const qarn_event &event) {
			if (event.type == PLAYBACK_FAILED_TRACK)
				failed.push_back(event.get_data<qarn_event_failed_track>());
			return ret_t{};
		});
		session.linear = {app.get(), &db, &scheduler};
		session.shuffle_settings = qarn_shuffle_settings(config, &db, &scheduler);
	}

	std::shared_ptr<fake_collection> collection_of(int n, play_order_t order = play_order_t::linear)
	{
		auto collection = std::make_shared<fake_collection>("coll-1", ids_of(n));
		for (const collection_entry &e : collection->entries)
			db.add(std::string(e.track_id.view()));
		collection->order = order;
		return collection;
	}

	inert_source source_of(qarn_source_type type, const std::string &id = "source-1")
	{
		inert_source source(nullptr, type, id, "Channel name");
		source.track_db = &db;
		source.scheduler = &scheduler;
		return source;
	}

	qarn_track_choice pick(const qarn_schedulable_source &source, std::shared_ptr<fake_collection> collection,
			       qarn_play_context &context, qarn_timeline_entry &entry,
			       play_mode_setting mode = PLAY_MODE_AUTO)
	{
		qarn_collection_pick_context pick_context{collection, &context, collection->get_id_hash(), 77,
							  context.change_id, 0};
		return calculate_track_to_play_from_collection_at(source, pick_context, session, PICK_T, 1000, mode, entry);
	}

	void TearDown() override
	{
		quit_and_shut_down(*app);
		app.reset();
		app_fixture::TearDown();
	}
	void drain()
	{
		for (int i = 0; i < 200 && app->get_loop().get_runnable_count() > 0; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	std::unique_ptr<qarn_application> app;
	qarn_config config;
	memory_track_db db;
	pick_scheduler scheduler;
	qarn_scheduling_session session;
	std::vector<qarn_event_failed_track> failed;
};

// --- linear order -----------------------------------------------------------

TEST_F(SourcePick, LinearTakesThePositionModuloTheCountAndMovesPastIt)
{
	struct row {
		int32_t position;
		std::vector<std::string> unschedulable;
		int32_t index;
		int32_t next_position;
	};
	const std::vector<row> rows{
		{0, {}, 0, 1},
		{7, {}, 2, 8},
		{4, {}, 4, 5},
		// A negative position counts from its absolute value.
		{-3, {}, 3, 4},
		// Unschedulable tracks are passed over, wrapping at the end.
		{3, {"t3", "t4"}, 0, 6},
		{INT32_MIN, {}, 3, 4},
	};
	auto collection = collection_of(5);
	for (const row &r : rows) {
		SCOPED_TRACE(r.position);
		scheduler.blocked = {r.unschedulable.begin(), r.unschedulable.end()};
		qarn_play_context context;
		context.position = r.position;
		int32_t index = -7;
		ASSERT_EQ(qarn_linear_collection_one(session.linear, false, *collection, context, &index), nullptr);
		EXPECT_EQ(index, r.index);
		if (r.position != INT32_MIN) {
			EXPECT_EQ(context.position, r.next_position);
		}
	}
}

TEST_F(SourcePick, LinearWithNothingPlayableTriesEachTrackOnceAndReportsAPlayFromOnce)
{
	auto collection = collection_of(4);
	scheduler.blocked = {"t0", "t1", "t2", "t3"};
	qarn_play_context context;
	context.position = 2;
	context.ondemand = ONDEMAND_PLAY_FROM;
	int32_t index = 0;
	ret_t ret = qarn_linear_collection_one(session.linear, false, *collection, context, &index);
	ASSERT_NE(ret, nullptr);
	// What the shuffle answers too: nothing found, no fault of the schedule.
	EXPECT_EQ(ret->get_code(), FAIL_NO_TRACK_FOUND);
	EXPECT_EQ(ret->get_message(), "linear: computed -1");
	EXPECT_EQ(index, -1);
	EXPECT_EQ(context.position, 2);
	EXPECT_EQ(context.ondemand, ONDEMAND_NONE);
	drain();
	ASSERT_EQ(failed.size(), 1u);
	EXPECT_EQ(failed[0].track_id, "t2");
	EXPECT_EQ(failed[0].failed_reason, "NonPlayable");
	EXPECT_EQ(failed[0].on_demand, ONDEMAND_PLAY_FROM);
}

TEST_F(SourcePick, LinearFailsForEmptyOfflineAndUnknownCollections)
{
	qarn_play_context context;
	int32_t index = 0;
	auto empty = collection_of(0);
	EXPECT_NE(qarn_linear_collection_one(session.linear, false, *empty, context, &index), nullptr);

	// Offline, only the cached track qualifies; with none cached the answer
	// says so.
	auto collection = collection_of(3);
	EXPECT_EQ(ret_code(qarn_linear_collection_one(session.linear, true, *collection, context, &index)),
		  FAIL_NO_OFFLINE_TRACK_FOUND);
	db.tracks["t2"].flags |= track_flag::OFFLINE;
	ASSERT_EQ(qarn_linear_collection_one(session.linear, true, *collection, context, &index), nullptr);
	EXPECT_EQ(index, 2);

	// Tracks the database does not know are passed over.
	db.tracks.erase("t0");
	context.position = 0;
	ASSERT_EQ(qarn_linear_collection_one(session.linear, false, *collection, context, &index), nullptr);
	EXPECT_EQ(index, 1);
	EXPECT_TRUE(failed.empty());
}

// --- play position to index --------------------------------------------------

TEST_F(SourcePick, OrdersWithoutASelectorGiveNoIndex)
{
	auto collection = collection_of(3);
	for (const int32_t order : {1, 7}) {
		qarn_play_context context;
		qarn_shuffle_score score;
		int32_t index = 5;
		EXPECT_EQ(get_index_at_position(session, *collection, 0, context, static_cast<play_order_t>(order), PICK_T,
						&score, &index),
			  nullptr);
		EXPECT_EQ(index, -1);
		EXPECT_EQ(context.position, 0);
	}
}

// --- the track that plays -----------------------------------------------------

TEST_F(SourcePick, APickFillsTheEntryByTheSourceType)
{
	struct row {
		qarn_source_type type;
		qarn_channel_type channel_type;
		playback_item_origin origin;
	};
	const std::vector<row> rows{
		{qarn_source_type::schedule, qarn_channel_type::SCHEDULE, origin_schedule{"source-1", "coll-1"}},
		{qarn_source_type::collection, qarn_channel_type::COLLECTION, origin_playlist{"source-1"}},
		// The queue leaves the channel type alone: the scheduler writes it.
		{qarn_source_type::queue, qarn_channel_type::NONE, origin_manually_queued{}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(source_type_name(r.type));
		auto collection = collection_of(5);
		inert_source source = source_of(r.type);
		qarn_play_context context;
		context.position = 3;
		context.change_id = 4;
		qarn_timeline_entry entry(radio_entry);
		entry.set_flags(timeline_flag::AfterPause);
		const qarn_track_choice choice = pick(source, collection, context, entry, PLAY_MODE_LINEAR);
		ASSERT_EQ(choice.result, nullptr) << ret_to_string(choice.result);
		EXPECT_EQ(choice.found, qarn_track_choice::FOUND);
		EXPECT_EQ(entry.track_id.view(), "t3");
		EXPECT_STREQ(entry.collection_id, "coll-1");
		EXPECT_EQ(entry.collection_id_hash, collection->get_id_hash());
		EXPECT_EQ(entry.play_order, static_cast<int32_t>(play_order_t::linear));
		EXPECT_STREQ(entry.channel_name, "Channel name");
		EXPECT_STREQ(entry.channel_id, "source-1");
		EXPECT_EQ(entry.channel_type, r.channel_type);
		ASSERT_TRUE(entry.origin.has_value());
		EXPECT_EQ(*entry.origin, r.origin);
		EXPECT_EQ(entry.rewind_ctx, (qarn_rewind_context{collection->get_id_hash(), 77, 4, 3}));
		EXPECT_EQ(entry.collection_index, 3);
		EXPECT_EQ(entry.playback_start, PICK_T);
		// Flags the entry had survive; nothing asked for Immediate.
		EXPECT_TRUE(entry.has_flags(timeline_flag::AfterPause));
		EXPECT_FALSE(entry.has_flags(timeline_flag::Immediate));
		EXPECT_EQ(context.position, 4);
	}
}

TEST_F(SourcePick, ImmediateComesFromTheQueueEntryOrAPlayFrom)
{
	auto collection = collection_of(3);
	collection->entries[0].immediate = true;
	inert_source queue = source_of(qarn_source_type::queue);
	qarn_play_context context;
	context.ondemand = ONDEMAND_QUEUE;
	qarn_timeline_entry first(radio_entry), second(radio_entry);
	ASSERT_EQ(pick(queue, collection, context, first).result, nullptr);
	ASSERT_EQ(pick(queue, collection, context, second).result, nullptr);
	EXPECT_TRUE(first.has_flags(timeline_flag::Immediate));
	EXPECT_FALSE(second.has_flags(timeline_flag::Immediate));
	EXPECT_EQ(first.ondemand, ONDEMAND_QUEUE);

	// A play-from plays in list order even on a shuffled collection with
	// shuffle asked for, and its pick is immediate.
	auto shuffled = collection_of(3, play_order_t::shuffled);
	inert_source channel = source_of(qarn_source_type::collection);
	qarn_play_context play_from;
	play_from.reinit_with(2, ONDEMAND_PLAY_FROM);
	qarn_timeline_entry entry(radio_entry);
	ASSERT_EQ(pick(channel, shuffled, play_from, entry, PLAY_MODE_SHUFFLE).result, nullptr);
	EXPECT_EQ(entry.track_id.view(), "t2");
	EXPECT_EQ(entry.play_order, static_cast<int32_t>(play_order_t::linear));
	EXPECT_TRUE(entry.has_flags(timeline_flag::Immediate));
}

TEST_F(SourcePick, SmartShuffleIsPickedByTheWeightedShuffleAndRecordedAsShuffled)
{
	auto collection = collection_of(20);
	inert_source channel = source_of(qarn_source_type::collection);
	qarn_play_context context;
	qarn_timeline_entry entry(radio_entry);
	const qarn_track_choice choice = pick(channel, collection, context, entry, PLAY_MODE_SMART_SHUFFLE);
	ASSERT_EQ(choice.result, nullptr) << ret_to_string(choice.result);
	EXPECT_EQ(entry.play_order, static_cast<int32_t>(play_order_t::shuffled));
	EXPECT_EQ(context.position, 1);
	EXPECT_GT(entry.score.get_score(), 0.0);
}

TEST_F(SourcePick, APickThatCannotBeMadeSaysWhy)
{
	struct row {
		const char *name;
		std::function<void(fake_collection &)> change;
		ret_code_t code;
		std::string message;
	};
	const std::vector<row> rows{
		{"unknown order", [](fake_collection &c) { c.order = play_order_t::unknown; }, FAIL_COLLECTION_NOT_LOADED,
		 "play order unknown"},
		{"not ready", [](fake_collection &c) { c.ready = false; }, FAIL_COLLECTION_NOT_LOADED,
		 "collection 'coll-1' is not yet loaded"},
		{"empty", [](fake_collection &c) { c.entries.clear(); }, FAIL_COLLECTION_NOT_LOADED,
		 "collection 'coll-1' is not yet loaded"},
		{"no full record", [this](fake_collection &) { db.tracks["t0"].disk_offset = 0; }, FAIL_NOT_FOUND,
		 "Track was not found on disk"},
		{"nothing schedulable",
		 [this](fake_collection &) { scheduler.blocked = {"t0", "t1"}; }, FAIL_NO_TRACK_FOUND,
		 "linear: computed -1"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		db.tracks.clear();
		scheduler.blocked.clear();
		auto collection = collection_of(2);
		r.change(*collection);
		inert_source schedule = source_of(qarn_source_type::schedule);
		qarn_play_context context;
		qarn_timeline_entry entry(radio_entry);
		const qarn_track_choice choice = pick(schedule, collection, context, entry);
		EXPECT_EQ(choice.found, qarn_track_choice::NOT_FOUND);
		ASSERT_NE(choice.result, nullptr);
		EXPECT_EQ(choice.result->get_code(), r.code);
		EXPECT_EQ(choice.result->get_message(), r.message);
	}
}

// --- the track to download ------------------------------------------------------

TEST_F(SourcePick, SeededPermutationIsTheStandardLibraryShuffleOfTheSeed)
{
	for (const int32_t n : {1, 2, 3, 4, 7, 10, 64, 501, 10000, 65535, 65536, 70001}) {
		for (const uint32_t seed : {0u, 1u, 5489u, 2147483647u}) {
			SCOPED_TRACE(testing::Message() << n << " seed " << seed);
			std::vector<int32_t> expected(static_cast<size_t>(n));
			std::iota(expected.begin(), expected.end(), 0);
			std::mt19937 generator(seed);
			std::shuffle(expected.begin(), expected.end(), generator);
			ASSERT_EQ(seeded_permutation(n, seed), expected);
		}
	}
	EXPECT_TRUE(seeded_permutation(0, 3).empty());
	EXPECT_TRUE(seeded_permutation(-4, 3).empty());
}

TEST_F(SourcePick, LinearPrefetchWalksFromTheFirstTrackAndPassesOverTheUnsuitable)
{
	auto collection = collection_of(7);
	db.tracks["t1"].flags |= track_flag::OFFLINE;
	db.verdicts["t2"] = playability::NOT_PLAYABLE_BLOCKED;
	db.tracks["t3"].time_prefetched = PICK_T - 60 * NS_PER_SEC;
	inert_source channel = source_of(qarn_source_type::collection);
	qarn_play_context context;
	// The play position does not matter for the download order.
	context.position = 5;
	qarn_prefetch_entry entry;
	entry.timeline = qarn_prefetch_timeline_part{"old", "old"};
	int32_t status = 0;
	ASSERT_EQ(get_track_to_prefetch_from_collection(channel, "t0", *collection, context, &entry, &status,
							PLAY_MODE_LINEAR, PICK_T),
		  nullptr);
	EXPECT_EQ(entry.track_id.view(), "t4");
	EXPECT_EQ(entry.time, PICK_T);
	EXPECT_FALSE(entry.timeline.has_value());
	EXPECT_EQ(status, PREFETCH_STATUS_PREPARED);
}

TEST_F(SourcePick, PrefetchStatusTellsWhyNothingWasChosen)
{
	struct row {
		const char *name;
		int tracks;
		std::function<void()> change;
		int32_t status;
	};
	const std::vector<row> rows{
		{"empty collection", 0, [] {}, PREFETCH_STATUS_NO_MORE_ENTRIES},
		// The currently playing one alone: 1 is raised to 2 at the end.
		{"only the playing track", 1, [] {}, PREFETCH_STATUS_NO_MORE_ENTRIES},
		{"recently prefetched", 2,
		 [this] { db.tracks["t1"].time_prefetched = PICK_T - NS_PER_SEC; }, PREFETCH_STATUS_PREFETCHED_RECENTLY},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		db.tracks.clear();
		auto collection = collection_of(r.tracks);
		r.change();
		inert_source channel = source_of(qarn_source_type::collection);
		qarn_play_context context;
		qarn_prefetch_entry entry;
		int32_t status = 0;
		ret_t ret = get_track_to_prefetch_from_collection(channel, "t0", *collection, context, &entry, &status,
								  PLAY_MODE_LINEAR, PICK_T);
		ASSERT_NE(ret, nullptr);
		EXPECT_EQ(ret->get_code(), FAIL_NO_TRACK_FOUND);
		EXPECT_EQ(ret->get_message(), "");
		EXPECT_EQ(status, r.status);
		EXPECT_TRUE(entry.track_id.empty());
	}
}

TEST_F(SourcePick, ShuffledPrefetchFollowsThePlayContextsSeed)
{
	auto collection = collection_of(200, play_order_t::shuffled);
	inert_source channel = source_of(qarn_source_type::schedule);
	qarn_play_context context;
	context.rand_seed = 12345;
	const auto first_of = [&](const qarn_play_context &c) {
		qarn_prefetch_entry entry;
		int32_t status = 0;
		EXPECT_EQ(get_track_to_prefetch_from_collection(channel, "", *collection, c, &entry, &status,
								PLAY_MODE_AUTO, PICK_T),
			  nullptr);
		return std::string(entry.track_id.view());
	};
	const std::vector<int32_t> order = seeded_permutation(200, 12345);
	EXPECT_EQ(first_of(context), "t" + std::to_string(order[0]));
	EXPECT_EQ(first_of(context), first_of(context));
	// The first candidate cached: the second of the permutation follows.
	db.tracks["t" + std::to_string(order[0])].flags |= track_flag::OFFLINE;
	EXPECT_EQ(first_of(context), "t" + std::to_string(order[1]));

	std::vector<std::string> firsts;
	for (int i = 0; i < 5; ++i) {
		context.reinit();
		firsts.push_back(first_of(context));
	}
	std::sort(firsts.begin(), firsts.end());
	EXPECT_GT(std::unique(firsts.begin(), firsts.end()) - firsts.begin(), 1);
}

TEST_F(SourcePick, PrefetchStopsAtATrackTheDatabaseDoesNotKnow)
{
	auto collection = collection_of(3);
	db.tracks.erase("t0");
	inert_source channel = source_of(qarn_source_type::collection);
	qarn_play_context context;
	qarn_prefetch_entry entry;
	int32_t status = 0;
	ret_t ret = get_track_to_prefetch_from_collection(channel, "", *collection, context, &entry, &status,
							  PLAY_MODE_LINEAR, PICK_T);
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_NOT_FOUND);
	EXPECT_TRUE(entry.track_id.empty());
}

} // namespace
