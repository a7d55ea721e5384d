// Which tracks the scheduler lets the picks take, with the modules that
// decide it put together: the track database in the test's directory, the
// blocked-tracks module and a collection as a fetch leaves it.

#include "qarn/blocked_track/blocked_track.h"
#include "qarn/collection_db/collection.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/schedulable_source.h"
#include "qarn/timeline/scheduler.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/timeline/linear.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "tests/qarn/timeline/inert_source.h"
#include "tests/qarn/track_db_module/track_db_module_fixture.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include "util/nlohmann_json.h"

#include <set>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

// Sets up one track for each reason to refuse, plus two playable ones, and puts them to the
// scheduler directly or through picks from a collection.
class SchedulableTracks : public track_db_module_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = track_db_module_fixture::module_table();
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, scheduler_module_descriptor);
		qarn_register(table, blocked_track_module_descriptor);
		return table;
	}
	void configure(qarn_application &a) override
	{
		// The t:explicit track is expected to be refused as NOT_PLAYABLE_EXPLICIT, which depends
		// on this filter being on.
		a.get_config().set_bool(config_level::ARGUMENT, true, "filter_explicit", nullptr);
	}

	void SetUp() override
	{
		track_db_module_fixture::SetUp();
		scheduler = app->find<qarn_scheduler>();
		blocked = app->find<qarn_blocked_track>();
		ASSERT_NE(scheduler, nullptr);
		ASSERT_NE(blocked, nullptr);
		// Connects the database's rating to the blocked-tracks module; t:blocked is refused
		// through this callback. It reads the fixture's pointer when called, so the module must
		// have been found first.
		db->set_neighbours({{}, {}, {}, [this](const qarn_track_id &id) { return blocked->is_blocked(id); }});
		add("t:ok-1");
		add("t:ok-2");
		add("t:explicit", track_flag::EXPLICIT);
		add("t:unlicensed", track_flag::UNLICENSED);
		add("t:failed", track_flag::PERMA_FAIL);
		add("t:blocked");
		json_ptr change = json_make_object();
		json_add_cstr(change.get(), "track_id", "t:blocked");
		json_add_bool(change.get(), "blocked", true);
		ASSERT_FALSE(blocked->apply_json(change.get()));
	}

	// A collection of these tracks as a complete fetch leaves it.
	std::shared_ptr<qarn_collection> collection(const std::vector<std::string> &ids, play_order_t order)
	{
		auto made = qarn_collection::create(collection_peers_of(app.get()), "playlist:picks", {});
		nlohmann::json playlist{{"id", "playlist:picks"}, {"name", "Picks"}, {"snapshot", "s1"}};
		// Indexing the missing "presets" key creates the object, so the playlist carries the same
		// order that the picks are later asked for.
		playlist["presets"]["playbackMode"] = order == play_order_t::linear ? "linear" : "shuffle";
		EXPECT_FALSE(made->load_json(playlist));
		std::vector<fetched_track> list;
		for (const std::string &id : ids)
			list.push_back({{qarn_track_id(id), false}, 180 * NS_PER_SEC});
		EXPECT_FALSE(made->set_tracks(list, false, clock.wall));
		return made;
	}

	// The tracks of n picks in the order, from a run's session.
	std::vector<std::string> picks(const std::shared_ptr<qarn_collection> &from, play_order_t order, int n,
				       ret_t *last = nullptr)
	{
		inert_source source(app.get(), qarn_source_type::collection, "picks", "picks");
		qarn_scheduling_session session;
		// One session serves all n picks, so what an earlier pick leaves in it is there for the
		// later ones.
		session.shuffle_settings = qarn_shuffle_settings(app->get_config(), db, scheduler);
		session.linear = linear_context{app.get(), app->find<qarn_track_db_interface>(),
						app->find<qarn_scheduler_interface>()};
		qarn_play_context context;
		// A fixed seed, so that shuffled picks do not vary from run to run through the context.
		context.rand_seed = 17;
		const qarn_collection_pick_context pick{from, &context, from->get_id_hash(), 0, 0, 0};
		std::vector<std::string> taken;
		for (int i = 0; i < n; ++i) {
			qarn_timeline_entry entry(radio_entry);
			// Picks follow one another at the 180 s length the collection gives its tracks: pick 0
			// starts at the wall clock's time, pick 2 starts 360 s later.
			const time_point_ns start = clock.wall + i * 180 * NS_PER_SEC;
			qarn_track_choice choice = calculate_track_to_play_from_collection_at(
				source, pick, session, start, i, order == play_order_t::linear ? PLAY_MODE_LINEAR : PLAY_MODE_SHUFFLE,
				entry);
			// The first pick that finds nothing ends the run, so the result may be shorter than n.
			// Its error goes to the caller's variable if one was given; when every pick succeeds
			// that variable is left alone.
			if (choice.found != qarn_track_choice::FOUND) {
				if (last)
					*last = std::move(choice.result);
				break;
			}
			// Makes a string of its own from the view, because the entry is gone at the end of
			// this iteration.
			taken.emplace_back(entry.track_id.view());
			// Records the pick under its index before the next one is chosen from the same
			// session.
			session.shuffle_cache.add(i, entry);
		}
		return taken;
	}

	qarn_scheduler *scheduler = nullptr;
	qarn_blocked_track *blocked = nullptr;
};

TEST_F(SchedulableTracks, OnlyTracksTheDatabaseRatesPlayableAndThatNeverFailedForGoodAreSchedulable)
{
	// A null reason means no log line is checked. The texts are only the start of what is logged,
	// hence the open parenthesis: the row for t:explicit looks for "Track 't:explicit' not
	// playable (NOT_PLAYABLE_EXPLICIT".
	const struct {
		const char *id;
		bool schedulable;
		const char *why;
	} rows[] = {
		{"t:ok-1", true, nullptr},
		{"t:explicit", false, "not playable (NOT_PLAYABLE_EXPLICIT"},
		{"t:unlicensed", false, "not playable (NOT_PLAYABLE_LEGAL_ALIGNMENT"},
		{"t:blocked", false, "not playable (NOT_PLAYABLE_BLOCKED"},
		{"t:failed", false, "is permantently failed"},
	};
	for (const auto &row : rows) {
		// A new capture for each row, so the count of one covers this track's check alone.
		captured_log log;
		EXPECT_EQ(scheduler->is_schedulable(*find(row.id)), row.schedulable) << row.id;
		if (row.why) {
			EXPECT_EQ(count_containing(log, std::string("Track '") + row.id + "' " + row.why), 1u) << row.id;
		}
	}
	// Unblocked, the track plays again.
	json_ptr change = json_make_object();
	// Goes through the same apply_json() call that blocked the track in SetUp, now with false, and
	// the rating must follow without rebuilding anything.
	json_add_cstr(change.get(), "track_id", "t:blocked");
	json_add_bool(change.get(), "blocked", false);
	ASSERT_FALSE(blocked->apply_json(change.get()));
	EXPECT_TRUE(scheduler->is_schedulable(*find("t:blocked")));
}

TEST_F(SchedulableTracks, PicksInEitherOrderNeverTakeARefusedTrack)
{
	// Refused tracks stand before, between and after the playable ones, so the linear order has to
	// step over them in each position.
	const std::vector<std::string> all{"t:explicit", "t:ok-1", "t:blocked", "t:unlicensed", "t:failed", "t:ok-2"};
	const std::set<std::string> playable{"t:ok-1", "t:ok-2"};
	for (const play_order_t order : {play_order_t::linear, play_order_t::shuffled}) {
		// Twelve picks from two playable tracks force repeats, so the picks must go on past the
		// end of the six-track list.
		const std::vector<std::string> taken = picks(collection(all, order), order, 12);
		ASSERT_EQ(taken.size(), 12u) << static_cast<int>(order);
		for (const std::string &id : taken)
			EXPECT_TRUE(playable.contains(id)) << id << " order " << static_cast<int>(order);
		// Equal sets mean both playable tracks were taken; repeating just one of them would pass
		// the loop above but fail here.
		EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), playable) << static_cast<int>(order);
	}
}

TEST_F(SchedulableTracks, ACollectionOfRefusedTracksGivesNoTrack)
{
	const std::vector<std::string> refused{"t:explicit", "t:blocked", "t:unlicensed", "t:failed"};
	for (const play_order_t order : {play_order_t::linear, play_order_t::shuffled}) {
		// Starts out as success, so it can only test true below if picks() stored a failed
		// choice's error in it.
		ret_t last;
		EXPECT_TRUE(picks(collection(refused, order), order, 3, &last).empty()) << static_cast<int>(order);
		EXPECT_TRUE(last) << static_cast<int>(order);
	}
}

} // namespace
} // namespace qarn::test
