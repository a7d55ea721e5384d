/*
 * Checks the weighted shuffle at three levels: the settings read from the config, the score of a
 * single candidate, and whole picks over a collection. A pick scores the tracks of the collection
 * and returns the best index. The fixture turns that index into a timeline entry and adds it to
 * the session's shuffle cache, so the next pick sees its age and separation. Times are passed in
 * and generators are seeded, which makes the runs repeatable. A test builds the collection before
 * it edits tracks, and calls reload() after it changes the config.
 */
#include "qarn/timeline/shuffle.h"

#include "qarn/config.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/scheduling_session.h"
#include "tests/qarn/timeline/fake_sources.h"
#include "tests/qarn/timeline/timeline_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace qarn;
using namespace qarn::test;

namespace {

// Nanoseconds in a second. Being int64_t, it also makes products such as i * 180 * S 64 bits wide.
constexpr int64_t S = 1000000000;
// A planned time well away from the epoch.
constexpr time_point_ns T = 1'790'000'000 * S;

// Only is_schedulable is asked by the shuffle.
class blocking_scheduler final : public qarn_scheduler_interface {
public:
	blocking_scheduler() : qarn_scheduler_interface(MODULE_SCHEDULER, "scheduler") {}
	std::string get_last_result_text() override { return {}; }
	int32_t get_num_rewinds() override { return 0; }
	channel_state get_channel_state_now() override { return channel_state::unknown; }
	std::string get_channel_id() override { return {}; }
	ret_t abort_and_reschedule(qarn_ffl) override { return {}; }
	// Blocking goes by the hash of the track id, so tests insert get_hash() values and not the id
	// text.
	bool is_schedulable(const qarn_track &track) override { return !blocked.contains(track.id.get_hash()); }
	void set_schedule_step_delay(duration_ns) override {}
	void set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator>) override {}
	qarn_timeline_entries &get_future() override { return future; }
	bool is_future_ready() override { return true; }
	bool is_future_applicable(int32_t) override { return false; }
	ret_t request_new_future(qarn_ffl, double) override { return {}; }

	// The settings hold a pointer to this scheduler, so an insert here takes effect at the next
	// pick without a reload().
	std::set<uint32_t> blocked;
	qarn_timeline_entries future{0, "future_timeline"};
};

// Owns everything a pick needs. A test changes config, tracks or blocked hashes here and then
// picks, either directly or through run().
struct shuffle_fixture {
	shuffle_fixture() : settings(config, &track_db, &scheduler)
	{
		// Starting at 1000 leaves room below for entries that count as played earlier, such as
		// those the tests add at 990.
		session.start_pos = 1000;
		session.online = true;
	}

	// The settings take their values from the config when constructed, so a config change reaches
	// the picks only through a new object.
	void reload() { settings = qarn_shuffle_settings(config, &track_db, &scheduler); }

	// Tracks "t0".."tN-1"; artist a<i % artists>, album b<i % albums>.
	fake_collection &make_collection(int n, int artists, int albums)
	{
		// The ids keep the order of their numbers, so index i of the collection is track "t<i>"
		// and tests can go from a picked index straight to the track. A second call replaces the
		// collection and leaves the reference returned earlier dangling.
		std::vector<std::string> ids;
		for (int i = 0; i < n; ++i) {
			const std::string id = "t" + std::to_string(i);
			qarn_track &track = track_db.add(id);
			track.num_artists = 1;
			// Artists count from 100 and albums from 500, so in these tests the two ranges do not
			// meet and neither holds 0. With 40 artists and 50 albums, t45 gets artist 105 and
			// album 545.
			track.artist_hashes[0] = 100 + static_cast<uint32_t>(i % artists);
			track.album_hash = 500 + static_cast<uint32_t>(i % albums);
			track.duration_ms = 180000;
			ids.push_back(id);
		}
		collection = std::make_unique<fake_collection>("c1", ids);
		return *collection;
	}

	// The entry carries what later scores are measured from: the track with its artists and album,
	// the start time for the ages, and the collection hash for the collection separation.
	qarn_timeline_entry entry_of(const qarn_track &track, time_point_ns start, uint32_t collection_hash)
	{
		qarn_timeline_entry entry(radio_entry);
		entry.set_track(track, content_provider_id{}, bitrate_t{});
		entry.playback_start = start;
		entry.collection_id_hash = collection_hash;
		return entry;
	}

	// Picks count tracks one after another, three minutes apart, feeding
	// each into the cache as the scheduler does.
	std::vector<int32_t> run(qarn_play_context &context, int count)
	{
		std::vector<int32_t> order;
		for (int i = 0; i < count; ++i) {
			const int32_t pos = session.start_pos + i;
			const time_point_ns t = T + i * 180 * S;
			qarn_shuffle_score score;
			int32_t index = -1;
			// A non-null result is an error and ends the run early. The order is then shorter than
			// count, which is why callers check its size before they compare the picks.
			if (qarn_shuffle_collection_one(settings, session, *collection, context, pos, t, &score, &index))
				break;
			order.push_back(index);
			qarn_track *track = nullptr;
			EXPECT_EQ(track_db.get(collection->entries[index].track_id, &track), nullptr);
			// The pick itself does not feed the cache in these tests. Without this add each pick
			// would see the same history, and no track would lose score for having just been
			// chosen.
			session.shuffle_cache.add(pos, entry_of(*track, t, collection->get_id_hash()));
		}
		return order;
	}

	// Members are initialised in the order declared. The settings read config and keep pointers to
	// track_db and scheduler, so those three must stay above settings.
	qarn_config config;
	fake_track_db track_db;
	blocking_scheduler scheduler;
	qarn_shuffle_settings settings;
	qarn_scheduling_session session;
	std::unique_ptr<fake_collection> collection;
};

} // namespace

TEST(WeightedShuffle, SettingsComeFromTheShuffleKeys)
{
	qarn_config config;
	// Reading the keys needs neither a track database nor a scheduler, so both pointers may be
	// null here.
	qarn_shuffle_settings s(config, nullptr, nullptr);
	EXPECT_EQ(s.track.weight, 1.0);
	EXPECT_EQ(s.track.shape, SHUFFLE_SHAPE_EXPONENTIAL);
	EXPECT_EQ(s.artist.shape, SHUFFLE_SHAPE_WINDOW);
	EXPECT_EQ(s.artist.weight, 0.0);
	// The exponential curve is (1 - e^(-1.5x)) / (1 - e^-1.5). This stored divisor, about 0.7769,
	// scales it so that x = 1 gives exactly 1.
	EXPECT_NEAR(s.track.one_minus_e_exp, 1.0 - std::exp(-1.5), 1e-12);
	EXPECT_EQ(s.timeline.max, 32);
	EXPECT_EQ(s.random.weight, 0.05);

	config.set_bool(config_level::FILE, true, "shuffle", "enable_dmca_filtering", nullptr);
	config.set_string(config_level::FILE, "", "shuffle", "artist", "shape", nullptr);
	// The minimum only raises weights: the artist term goes from 0 to 0.25, while the track term,
	// already at 1.0, keeps its value.
	qarn_shuffle_settings dmca(config, nullptr, nullptr);
	EXPECT_EQ(dmca.artist.weight, 0.25) << "raised to dmca_min_weight";
	EXPECT_EQ(dmca.artist.shape, SHUFFLE_SHAPE_EXPONENTIAL);
	EXPECT_EQ(dmca.track.weight, 1.0);
}

TEST(WeightedShuffle, TermsOfOneCandidate)
{
	shuffle_fixture f;
	fake_collection &c = f.make_collection(60, 60, 60);
	const uint32_t k = c.get_id_hash();
	qarn_track &track = f.track_db.tracks["t0"];
	mt_state_ptr random(mt_create());
	mt_seed(random.get(), 1);
	// The lambda holds track and the cache by reference, so later changes to the flags, the play
	// time or the history show in the next call. The generator is shared and moves on between
	// calls, and for that reason no check here looks at the random term.
	const auto score = [&](int32_t pos, time_point_ns t) {
		return shuffle_score_of(f.settings, f.session.shuffle_cache, track, k, c.get_num_tracks(), pos, t, 1.0,
					random.get());
	};

	// With an empty cache there is nothing to keep away from, so ages and separations take their
	// full value of 1.
	const qarn_shuffle_score unseen = score(1100, T);
	EXPECT_EQ(unseen.track_age, 1.0);
	EXPECT_EQ(unseen.artist_age, 1.0);
	EXPECT_EQ(unseen.timeline_separation, 1.0);
	EXPECT_EQ(unseen.collection_separation, 1.0);
	EXPECT_EQ(unseen.prefetched_but_not_played, 0.0);

	// Seen at position 0 of the collection (its first track) and at play
	// position 1000, 5400 s before T.
	f.session.shuffle_cache.add(1000, f.entry_of(track, T - 5400 * S, k));
	// The separation is 0 up to a distance of 5 and then grows by 1/32 a position, capped at 1.
	// Against the entry at 1000, position 1006 gives (6 - 5) / 32 and 1037 gives (37 - 5) / 32 =
	// 1. Position 995, before the entry, also gives 0.
	const struct {
		int32_t pos;
		double timeline_separation;
	} separations[] = {{1005, 0.0}, {995, 0.0}, {1006, 1.0 / 32}, {1037, 1.0}, {1100, 1.0}};
	for (const auto &c2 : separations)
		EXPECT_DOUBLE_EQ(score(c2.pos, T).timeline_separation, c2.timeline_separation) << c2.pos;
	// 5400 s is half the range of the track term: (1 - e^-0.75) / (1 - e^-1.5) is about 0.679.
	const qarn_shuffle_score seen = score(1100, T);
	EXPECT_NEAR(seen.track_age, 0.679, 0.001);
	// The time works out to 5399 s after the entry started. A window gives no partial credit: the
	// term is still 0 here and is 1 at 10800 s, where an exponential shape would already have
	// risen part of the way.
	EXPECT_EQ(score(1100, T - 5400 * S + 5399 * S).artist_age, 0.0) << "window shape";
	EXPECT_EQ(score(1100, T + 5400 * S).artist_age, 1.0);
	// Index 0 is a real record: one entry since makes a small separation.
	EXPECT_LT(seen.collection_separation, 0.1);
	// The gap is the collection's count less the recorded index, here 1 - 0 = 1. On a collection
	// of 60 that gives about 0.032. Were index 0 taken for "not seen", the term would be 1.
	EXPECT_GT(seen.collection_separation, 0.0);

	// Recorded at index 3 of a collection counted to 50 since: 47 later.
	shuffle_fixture g;
	g.make_collection(60, 60, 60);
	for (int i = 1; i <= 3; ++i)
		g.session.shuffle_cache.add(900 + i, g.entry_of(g.track_db.tracks["t" + std::to_string(i)], 0, k));
	g.session.shuffle_cache.add(910, g.entry_of(g.track_db.tracks["t0"], 0, k));
	// Repeats of one track count like any other entry: 3 + 1 + 46 makes 50, and t0 at index 3 is
	// 47 back.
	for (int i = 0; i < 46; ++i)
		g.session.shuffle_cache.add(920 + i, g.entry_of(g.track_db.tracks["t5"], 0, k));
	EXPECT_EQ(g.session.shuffle_cache.collection_count(k), 50);
	EXPECT_EQ(g.session.shuffle_cache.collection_gap(k, g.track_db.tracks["t0"].id.get_hash()), 47);
	EXPECT_FALSE(g.session.shuffle_cache.collection_gap(k, g.track_db.tracks["t9"].id.get_hash()));
	const double m = 60;
	// The gap is divided by the size of the collection before it enters the curve: 47 / 60 gives
	// about 0.890. The play position plays no part in this term.
	EXPECT_NEAR(shuffle_score_of(g.settings, g.session.shuffle_cache, g.track_db.tracks["t0"], k, 60, 2000, T, 1.0,
				     random.get())
			    .collection_separation,
		    (1 - std::exp(-1.5 * 47 / m)) / (1 - std::exp(-1.5)), 1e-12);

	// Cached and never played earns the bonus.
	track.flags |= track_flag::OFFLINE;
	EXPECT_EQ(score(1100, T).prefetched_but_not_played, 1.0);
	// Any play time ends the bonus, even one a second old. The track is still cached, so the flag
	// alone does not earn it.
	track.time_played = T - S;
	EXPECT_EQ(score(1100, T).prefetched_but_not_played, 0.0);
}

TEST(WeightedShuffle, ContentRulesExcludeRecentArtistsAndAlbumsWithoutDrawing)
{
	shuffle_fixture f;
	f.config.set_bool(config_level::FILE, true, "shuffle", "enable_dmca_filtering", nullptr);
	f.reload();
	fake_collection &c = f.make_collection(4, 4, 4);
	qarn_track &track = f.track_db.tracks["t1"];
	// t1 has artist 101 and album 501. Each pair of rows sits on both sides of a limit, 2700 s for
	// an artist and 3600 s for an album: a candidate is excluded below the limit and allowed
	// exactly on it. A 0 means the other entry does not share that property.
	const struct {
		uint32_t artist;
		uint32_t album;
		int64_t seconds_before;
		bool excluded;
	} cases[] = {{101, 0, 2699, true}, {101, 0, 2700, false}, {0, 501, 3599, true}, {0, 501, 3600, false}};
	for (const auto &c2 : cases) {
		qarn_shuffle_cache cache;
		qarn_timeline_entry other(radio_entry);
		// A different track id keeps the track's own history out of it, so only the shared artist
		// or album can exclude the candidate.
		other.track_id = qarn_track_id("elsewhere");
		other.playback_start = T - c2.seconds_before * S;
		if (c2.artist)
			other.artist_hashes.push_back(c2.artist);
		other.album_hash = c2.album;
		cache.add(990, other);
		mt_state_ptr random(mt_create());
		mt_seed(random.get(), 7);
		const qarn_shuffle_score s = shuffle_score_of(f.settings, cache, track, c.get_id_hash(), 4, 1000, T, 1.0,
							      random.get());
		EXPECT_EQ(s.excluded, c2.excluded) << c2.seconds_before;
		// An excluded candidate leaves the generator where it was.
		mt_state_ptr fresh(mt_create());
		mt_seed(fresh.get(), 7);
		// Both generators start from seed 7. If scoring drew nothing, their next numbers match; if
		// it drew the random term, the used one is ahead and they differ. The single comparison
		// therefore checks both outcomes.
		EXPECT_EQ(mt_next_u32(random.get()) == mt_next_u32(fresh.get()), c2.excluded) << c2.seconds_before;
	}
}

TEST(WeightedShuffle, PickFailsCleanlyAndBreaksTiesByIndex)
{
	shuffle_fixture f;
	fake_collection &c = f.make_collection(5, 5, 5);
	qarn_play_context context;
	qarn_shuffle_score score;
	// A value other than -1 shows that a failed pick writes the index itself and does not leave
	// the caller's old one.
	int32_t index = 7;

	c.ready = false;
	EXPECT_TRUE(ret_has_code(qarn_shuffle_collection_one(f.settings, f.session, c, context, 1000, T, &score, &index),
				 FAIL_NOT_LOADED));
	EXPECT_EQ(index, -1);
	c.ready = true;

	// Every weight 0: nothing scores above 0 and the context stays.
	for (const char *term : {"track", "artist", "album", "offline", "random", "timeline", "collection",
				 "prefetched_but_not_played"})
		f.config.set_double(config_level::FILE, 0.0, "shuffle", term, "weight", nullptr);
	f.reload();
	ret_t ret = qarn_shuffle_collection_one(f.settings, f.session, c, context, 1000, T, &score, &index);
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_NO_TRACK_FOUND);
	EXPECT_EQ(ret->get_message(), "");
	// The position moves only with a successful pick: it is still 0 after two failures and becomes
	// 1 after the first success below.
	EXPECT_EQ(context.position, 0);

	// Equal totals: the lower index wins.
	f.config.set_double(config_level::FILE, 1.0, "shuffle", "track", "weight", nullptr);
	f.reload();
	ASSERT_EQ(qarn_shuffle_collection_one(f.settings, f.session, c, context, 1000, T, &score, &index), nullptr);
	EXPECT_EQ(index, 0);
	EXPECT_EQ(context.position, 1);

	// Blocked tracks and, offline, uncached ones are never candidates.
	f.scheduler.blocked.insert(f.track_db.tracks["t0"].id.get_hash());
	ASSERT_EQ(qarn_shuffle_collection_one(f.settings, f.session, c, context, 1000, T, &score, &index), nullptr);
	EXPECT_EQ(index, 1);
	f.session.offline = true;
	// With none cached the answer says so: nothing to report on every try.
	EXPECT_TRUE(ret_has_code(qarn_shuffle_collection_one(f.settings, f.session, c, context, 1000, T, &score, &index),
				 FAIL_NO_OFFLINE_TRACK_FOUND));
	f.track_db.tracks["t3"].flags |= track_flag::OFFLINE;
	ASSERT_EQ(qarn_shuffle_collection_one(f.settings, f.session, c, context, 1000, T, &score, &index), nullptr);
	EXPECT_EQ(index, 3);

	// A track id the database does not know is skipped, not fatal.
	c.entries[3].track_id = qarn_track_id("unknown");
	EXPECT_TRUE(ret_has_code(qarn_shuffle_collection_one(f.settings, f.session, c, context, 1000, T, &score, &index),
				 FAIL_NO_OFFLINE_TRACK_FOUND));
}

TEST(WeightedShuffle, TheChosenScoreHoldsTheTermsWeightedZero)
{
	// The default weights of the artist and album terms are 0: the pick
	// leaves them out of the totals, yet the chosen track's score has them.
	shuffle_fixture f;
	ASSERT_EQ(f.settings.artist.weight, 0.0);
	ASSERT_EQ(f.settings.album.weight, 0.0);
	fake_collection &c = f.make_collection(4, 2, 2);
	// t0 and t2 share artist 100 and album 500, so this entry gives both of them a history while
	// t1 and t3 stay unseen.
	f.session.shuffle_cache.add(990, f.entry_of(f.track_db.tracks["t0"], T - 5000 * S, c.get_id_hash()));
	qarn_play_context context;
	qarn_shuffle_score score;
	int32_t index = -1;
	ASSERT_EQ(qarn_shuffle_collection_one(f.settings, f.session, c, context, 1000, T, &score, &index), nullptr);
	mt_state_ptr random(mt_create());
	qarn_shuffle_score expected =
		shuffle_score_of(f.settings, f.session.shuffle_cache, f.track_db.tracks["t" + std::to_string(index)],
				 c.get_id_hash(), 4, 1000, T, shuffle_offline_ramp(f.settings, f.session, 1000), random.get());
	// The local generator is not the one the pick drew from, so the random term is copied over and
	// the other terms are compared as computed.
	expected.random = score.random;
	EXPECT_EQ(score, expected) << score.to_string();
	// Guards against both sides agreeing only because the term was left at 0.
	EXPECT_GT(score.album_age, 0.0);
}

TEST(WeightedShuffle, APickIsTheBestTotalOfEveryCandidateScoredWhole)
{
	// The pick works out the curves of a track that stood in the window only
	// when its total could still win: whatever the weights' signs, it must
	// choose as scoring every candidate whole would.
	const struct {
		// A negative weight turns a term into a penalty, so a high value lowers the total. A
		// shortcut that assumes each term can only add would then drop the wrong candidates.
		const char *term;
		double weight;
	} rows[] = {{"track", 1.0}, {"track", -1.0}, {"collection", -0.5}, {"collection", 4.0}, {"timeline", 0.0}};
	for (const auto &row : rows) {
		shuffle_fixture f;
		fake_collection &c = f.make_collection(60, 7, 9);
		f.config.set_double(config_level::FILE, row.weight, "shuffle", row.term, "weight", nullptr);
		f.reload();
		f.scheduler.blocked.insert(f.track_db.tracks["t3"].id.get_hash());
		qarn_play_context warm;
		warm.rand_seed = 77;
		// Forty picks fill positions 1000 to 1039, so the picks compared below meet both recent
		// and unseen tracks. The cache is not fed after this, and all twenty seeds face the same
		// history.
		ASSERT_EQ(f.run(warm, 40).size(), 40u) << row.term;
		const int32_t pos = f.session.start_pos + 40;
		const time_point_ns t = T + 40 * 180 * S;
		for (int32_t seed = 0; seed < 20; ++seed) {
			qarn_play_context context;
			context.rand_seed = seed * 1009;
			mt_state_ptr random(mt_create());
			// A new context stands at position 0, and its pick must draw as a generator seeded
			// with rand_seed does. The loop below therefore has to take its draws in the same
			// order as the pick.
			mt_seed(random.get(), static_cast<uint32_t>(context.rand_seed));
			double best = 0;
			int32_t expected_index = -1;
			qarn_shuffle_score expected;
			for (int32_t i = 0; i < 60; ++i) {
				const qarn_track &track = f.track_db.tracks["t" + std::to_string(i)];
				// Skipped before scoring, because a blocked track takes no draw. Scoring it would
				// shift the random term of each later track.
				if (f.scheduler.blocked.contains(track.id.get_hash()))
					continue;
				const qarn_shuffle_score whole =
					shuffle_score_of(f.settings, f.session.shuffle_cache, track, c.get_id_hash(), 60, pos, t,
							 shuffle_offline_ramp(f.settings, f.session, pos), random.get());
				// Starting from 0 with a strict comparison repeats two rules of the pick: a total
				// must be above 0 to win, and on a tie the lower index stays.
				if (const double total = apply_weights(f.settings, whole).get_score(); total > best) {
					best = total;
					expected_index = i;
					expected = whole;
				}
			}
			qarn_shuffle_score score;
			int32_t index = -1;
			ASSERT_EQ(qarn_shuffle_collection_one(f.settings, f.session, c, context, pos, t, &score, &index),
				  nullptr);
			EXPECT_EQ(index, expected_index) << row.term << " " << row.weight << " seed " << seed;
			EXPECT_EQ(score, expected) << row.term << " " << row.weight << " seed " << seed;
		}
	}
}

TEST(WeightedShuffle, ManySeededPicksKeepTheSeparationRules)
{
	shuffle_fixture f;
	f.config.set_bool(config_level::FILE, true, "shuffle", "enable_dmca_filtering", nullptr);
	f.reload();
	// 200 tracks by 40 artists on 50 albums; 3-minute tracks.
	f.make_collection(200, 40, 50);
	qarn_play_context context;
	context.rand_seed = 12345;
	const std::vector<int32_t> order = f.run(context, 300);
	ASSERT_EQ(order.size(), 300u);

	std::map<uint32_t, int> last_artist;
	std::map<uint32_t, int> last_album;
	std::map<int32_t, int> last_track;
	for (int i = 0; i < static_cast<int>(order.size()); ++i) {
		const qarn_track &track = f.track_db.tracks["t" + std::to_string(order[i])];
		// contains() comes first because operator[] would insert a 0, which would read as a play
		// at pick 0. At 180 s a pick, 2700 s means at least 15 picks between tracks of an artist,
		// and 3600 s at least 20 for an album.
		if (last_artist.contains(track.artist_hashes[0])) {
			EXPECT_GE((i - last_artist[track.artist_hashes[0]]) * 180, 2700) << "artist again at pick " << i;
		}
		if (last_album.contains(track.album_hash)) {
			EXPECT_GE((i - last_album[track.album_hash]) * 180, 3600) << "album again at pick " << i;
		}
		if (last_track.contains(order[i])) {
			// Up to a distance of 5 the timeline separation is still 0.
			EXPECT_GT(i - last_track[order[i]], 5) << "track again at pick " << i;
		}
		last_artist[track.artist_hashes[0]] = i;
		last_album[track.album_hash] = i;
		last_track[order[i]] = i;
	}

	// The same seed and cache give the same order; another seed another.
	shuffle_fixture again;
	again.config.set_bool(config_level::FILE, true, "shuffle", "enable_dmca_filtering", nullptr);
	again.reload();
	again.make_collection(200, 40, 50);
	qarn_play_context same;
	same.rand_seed = 12345;
	EXPECT_EQ(again.run(same, 300), order);
	shuffle_fixture other;
	other.make_collection(200, 40, 50);
	qarn_play_context reseeded;
	reseeded.rand_seed = 999;
	EXPECT_NE(other.run(reseeded, 50), std::vector<int32_t>(order.begin(), order.begin() + 50));
}

TEST(WeightedShuffle, WeightsShiftTheChoiceTheirWay)
{
	// With the cached-but-never-played bonus weighted up, the ten cached
	// tracks all come before any other.
	shuffle_fixture f;
	f.make_collection(40, 40, 40);
	// Marks t0, t4 and so on up to t36. run() never sets time_played, so a marked track keeps its
	// bonus after it was picked.
	for (int i = 0; i < 40; i += 4)
		f.track_db.tracks["t" + std::to_string(i)].flags |= track_flag::OFFLINE;
	f.config.set_double(config_level::FILE, 5.0, "shuffle", "prefetched_but_not_played", "weight", nullptr);
	f.reload();
	qarn_play_context context;
	const std::vector<int32_t> order = f.run(context, 10);
	ASSERT_EQ(order.size(), 10u);
	for (const int32_t index : order)
		EXPECT_EQ(index % 4, 0) << index;

	// With the random term alone the picks spread over the collection.
	shuffle_fixture g;
	g.make_collection(40, 40, 40);
	for (const char *term : {"track", "timeline", "collection", "prefetched_but_not_played"})
		g.config.set_double(config_level::FILE, 0.0, "shuffle", term, "weight", nullptr);
	g.reload();
	qarn_play_context random_only;
	const std::vector<int32_t> spread = g.run(random_only, 200);
	// Even picks would reach nearly all 40 tracks in 200 draws, so 30 leaves slack for chance
	// while still catching a choice that clusters.
	EXPECT_GT(std::set<int32_t>(spread.begin(), spread.end()).size(), 30u);
}

TEST(ShuffleCache, ATrackTakenFromTwoCollectionsIsMeasuredInEach)
{
	qarn_shuffle_cache cache;
	const auto entry = [](const char *track, uint32_t collection) {
		qarn_timeline_entry e(radio_entry);
		e.track_id = qarn_track_id(track);
		e.collection_id_hash = collection;
		return e;
	};
	const uint32_t shared = qarn_track_id("shared").get_hash();
	cache.add(1000, entry("shared", 11));
	cache.add(1001, entry("a", 11));
	cache.add(1002, entry("shared", 22));
	cache.add(1003, entry("b", 22));
	cache.add(1004, entry("c", 22));
	cache.add(1005, entry("d", 11));
	// No value means the track was not recorded in that collection, which differs from a gap of
	// any size.
	struct gap_case {
		uint32_t collection;
		std::optional<int32_t> gap;
	};
	// In 11 it was the first of three; in 22 the first of three too.
	const gap_case cases[] = {{11, 3}, {22, 3}, {33, std::nullopt}, {0, std::nullopt}};
	for (const gap_case &c : cases)
		EXPECT_EQ(cache.collection_gap(c.collection, shared), c.gap) << c.collection;
	ASSERT_NE(cache.find_track(shared), nullptr);
	// Gaps are kept for each collection, but the position is that of the latest play, so 1002
	// replaces 1000.
	EXPECT_EQ(cache.find_track(shared)->position, 1002);
	EXPECT_EQ(cache.track_position(shared), 1002);
	EXPECT_EQ(cache.find_track(qarn_track_id("never").get_hash()), nullptr);
	EXPECT_FALSE(cache.track_position(qarn_track_id("never").get_hash()));
}

// A rebuild of the cache over a long played timeline is one record, not one
// an entry: a scheduling run repeats it, and a shop's day of plays would fill
// the log at INFO with the same timeline again and again.
TEST(ShuffleCache, ARebuildIsOneRecordHoweverManyEntriesItTakes)
{
	qarn_timeline_entries timeline{0, "played"};
	timeline.reset(600);
	for (int i = 0; i < 500; ++i)
		ASSERT_EQ(timeline.append_entry(radio_entry_of("t" + std::to_string(i), timeline_flag::Played)), nullptr);
	// Capturing starts after the timeline is filled and before init(), so what is counted comes
	// from the cache alone.
	test::captured_log logs;
	qarn_shuffle_cache cache;
	cache.init(timeline);
	// A single add after the rebuild must not bring a second record at INFO.
	cache.add(timeline.get_first_unconsumed_play_pos(), radio_entry_of("next"));
	const std::vector<std::string> told = logs.texts(LOG_SHUFFLE, log_severity::INFO);
	ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
	EXPECT_NE(told[0].find("500 tracks"), std::string::npos) << told[0];
	// Shows that the entries were really taken and not just counted: t499 is the last of 500, at
	// offset 499.
	EXPECT_EQ(cache.track_position(qarn_track_id("t499").get_hash()), timeline.get_first_play_pos() + 499);
}

TEST(WeightedShuffle, AFixedSeedKeepsItsPicks)
{
	// The picks of fixed seeds, written down once: a faster pick must
	// choose the same tracks in the same order from the same draws.
	const struct {
		const char *name;
		std::vector<std::pair<const char *, double>> weights;
		bool dmca;
		std::vector<int32_t> order;
		// In the "negative" row the chosen track was last picked 36 picks earlier. That gives 6480
		// s of 10800 and a gap of 36 of 60, both 0.6 and so 0.7639 on the curve, and (36 - 5) / 32
		// = 0.9688 on the timeline.
		const char *last_score;
	} rows[] = {
		{"defaults",
		 {},
		 false,
		 {32, 44, 20, 56, 52, 12, 36, 48, 28, 0, 4, 16, 58, 24, 46, 40, 2, 33, 51, 35,
		  30, 15, 27, 34, 41, 14, 31, 37, 57, 59, 21, 11, 9, 13, 18, 43, 54, 55, 10, 49},
		 "excluded: false track_age: 1.0000 artist_age: 1.0000 album_age: 0.0930 offline: 1.0000 random: 0.9452 "
		 "timeline_sep: 1.0000 collect_sep: 1.0000 prefetch_bnp: 0.0000"},
		{"every term",
		 {{"artist", 0.25}, {"album", 0.25}, {"offline", 0.5}, {"random", 0.3}},
		 false,
		 {32, 44, 20, 56, 8, 11, 18, 5, 46, 41, 42, 35, 34, 49, 37, 53, 47, 39, 50, 23,
		  51, 15, 27, 36, 13, 29, 31, 16, 57, 59, 33, 21, 52, 28, 30, 43, 45, 12, 48, 19},
		 "excluded: false track_age: 1.0000 artist_age: 0.0000 album_age: 0.6318 offline: 1.0000 random: 0.8367 "
		 "timeline_sep: 1.0000 collect_sep: 1.0000 prefetch_bnp: 1.0000"},
		{"content rules",
		 {},
		 true,
		 {32, 44, 48, 40, 16, 22, 33, 10, 51, 5, 46, 34, 43, 27, 49, 38, 37, 39, 20, 56,
		  28, 4, 50, 15, 41, 42, 11, 23, 47, 26, 58, 57, 19, 52, 9, 13, 24, 30, 35, 21},
		 "excluded: false track_age: 1.0000 artist_age: 0.0000 album_age: 0.5629 offline: 1.0000 random: 0.7864 "
		 "timeline_sep: 1.0000 collect_sep: 1.0000 prefetch_bnp: 0.0000"},
		{"negative",
		 {{"track", 0.5}, {"collection", -0.5}, {"prefetched_but_not_played", 0.1}},
		 false,
		 {32, 44, 20, 56, 52, 12, 36, 48, 28, 0, 4, 16, 40, 24, 46, 29, 2, 58, 51, 35,
		  30, 15, 27, 34, 41, 14, 31, 37, 57, 59, 33, 21, 9, 11, 18, 32, 44, 20, 10, 56},
		 "excluded: false track_age: 0.7639 artist_age: 0.0000 album_age: 0.4665 offline: 1.0000 random: 0.4221 "
		 "timeline_sep: 0.9688 collect_sep: 0.7639 prefetch_bnp: 1.0000"},
	};
	for (const auto &row : rows) {
		shuffle_fixture f;
		f.make_collection(60, 20, 25);
		for (const auto &[term, weight] : row.weights)
			f.config.set_double(config_level::FILE, weight, "shuffle", term, "weight", nullptr);
		f.config.set_bool(config_level::FILE, row.dmca, "shuffle", "enable_dmca_filtering", nullptr);
		f.reload();
		// These edits need no reload(), since flags, play times and blocked hashes are looked up
		// during the pick. The collection must exist first, as it sets up the tracks edited here.
		for (int i = 0; i < 60; i += 4)
			f.track_db.tracks["t" + std::to_string(i)].flags |= track_flag::OFFLINE;
		// t8 is cached like the other multiples of 4, but having been played it gets no bonus.
		f.track_db.tracks["t8"].time_played = T - 100 * S;
		f.scheduler.blocked.insert(f.track_db.tracks["t3"].id.get_hash());
		f.scheduler.blocked.insert(f.track_db.tracks["t17"].id.get_hash());
		qarn_play_context context;
		context.rand_seed = 4242;
		const std::vector<int32_t> order = f.run(context, 40);
		EXPECT_EQ(order, row.order) << row.name;
		// One pick more, its whole score (the random term is its draw).
		qarn_shuffle_score score;
		int32_t index = -1;
		// Continues with the same context and cache at position 1040, so it depends on all forty
		// picks before it. It catches a drift in the terms that happens to leave the order
		// unchanged.
		ASSERT_EQ(qarn_shuffle_collection_one(f.settings, f.session, *f.collection, context, f.session.start_pos + 40,
						      T + 40 * 180 * S, &score, &index),
			  nullptr);
		EXPECT_EQ(score.to_string(), row.last_score) << row.name;
	}
}
