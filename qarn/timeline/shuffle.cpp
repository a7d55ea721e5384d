#include "qarn/timeline/shuffle.h"

#include "qarn/collection/schedulable_collection_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/shuffle_cache.h"
#include "qarn/track/track.h"
#include "qarn/track_db/track_db_interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qarn {

namespace {

constexpr double SHUFFLE_NS_PER_SECOND = 1e9;
// The DMCA content rules: no artist again within 45 minutes, no album
// within an hour.
constexpr time_point_ns DMCA_ARTIST_GAP = 2'699'999'999'999;
constexpr time_point_ns DMCA_ALBUM_GAP = 3'600'000'000'000;

// Into [0, 1]; not-a-number counts as 0.
double shuffle_unit(double value) noexcept
{
	return !(value > 0) ? 0.0 : value > 1 ? 1.0 : value;
}

// x on the scale: linear without a curvature, else rising steeply first.
double shuffle_curve(const qarn_shuffle_term_settings &term, double x, double scale) noexcept
{
	if (term.exp == 0)
		return x / scale;
	return (1.0 - std::exp(term.exp * x / scale)) / term.one_minus_e_exp;
}

// How long ago s was, seen from t, shaped by the term.
double shuffle_age(const qarn_shuffle_term_settings &term, time_point_ns t, time_point_ns s) noexcept
{
	if (term.shape == SHUFFLE_SHAPE_WINDOW)
		return static_cast<double>(t - s) / SHUFFLE_NS_PER_SECOND >= term.max ? 1.0 : 0.0;
	if (term.shape != SHUFFLE_SHAPE_EXPONENTIAL || term.max <= 0)
		return 0.0;
	const time_point_ns horizon = t - static_cast<time_point_ns>(term.max * SHUFFLE_NS_PER_SECOND);
	// Most candidates were not seen within the term's scale: the curve's
	// end, 1, without the exponential.
	if (s <= horizon)
		return 1.0;
	const time_point_ns d = t - s;
	return shuffle_curve(term, d < 1 ? 0.0 : static_cast<double>(d) / SHUFFLE_NS_PER_SECOND, term.max);
}

time_point_ns shuffle_latest_artist_start(const qarn_shuffle_cache &cache, const qarn_track &track)
{
	time_point_ns latest = 0;
	const int32_t count = std::clamp(track.num_artists, 0, qarn_track::MAX_ARTISTS);
	for (int32_t i = 0; i < count; ++i)
		latest = std::max(latest, cache.artist_start(track.artist_hashes[i]));
	return latest;
}

// Which of the artist and album terms a pick works out for every
// candidate. With the content rules off, a term weighted 0 adds exactly 0
// to every total, so its lookups wait for the chosen track.
struct shuffle_scope {
	bool artist = true;
	bool album = true;
};

shuffle_scope shuffle_scope_of(const qarn_shuffle_settings &settings)
{
	if (settings.enable_dmca_filtering)
		return {};
	return {settings.artist.weight != 0, settings.album.weight != 0};
}

// The terms measured against the window at the end of their range that
// weighs most: every term lies in [0, 1] and rounding is monotonic, so no
// value of theirs makes a total larger.
qarn_shuffle_score shuffle_window_bound(const qarn_shuffle_settings &settings)
{
	const auto best = [](const qarn_shuffle_term_settings &term) { return term.weight >= 0 ? 1.0 : 0.0; };
	qarn_shuffle_score bound;
	bound.track_age = best(settings.track);
	bound.artist_age = best(settings.artist);
	bound.album_age = best(settings.album);
	bound.timeline_separation = best(settings.timeline);
	bound.collection_separation = best(settings.collection);
	return bound;
}

// What one pick works out once for all the candidates it weighs.
struct shuffle_pick {
	const qarn_shuffle_settings &settings;
	const qarn_shuffle_cache &cache;
	uint32_t collection_hash = 0;
	int32_t collection_count = 0;
	int32_t num_tracks = 0;
	int32_t play_pos = 0;
	time_point_ns t = 0;
	double offline_ramp = 1.0;
	shuffle_scope scope;
	// The track age of a track that never stood in the window.
	double unseen_track_age = 0;
	qarn_shuffle_score window_bound;
};

shuffle_pick shuffle_pick_of(const qarn_shuffle_settings &settings, const qarn_shuffle_cache &cache,
			     uint32_t collection_hash, int32_t num_tracks, int32_t play_pos, time_point_ns t,
			     double offline_ramp, shuffle_scope scope)
{
	return {settings,
		cache,
		collection_hash,
		cache.collection_count(collection_hash),
		num_tracks,
		play_pos,
		t,
		offline_ramp,
		scope,
		shuffle_unit(shuffle_age(settings.track, t, 0)),
		shuffle_window_bound(settings)};
}

// Whether the content rules keep the track out: its artist played within
// 45 minutes or its album within the hour. An excluded track draws nothing.
bool shuffle_excluded(const shuffle_pick &pick, const qarn_track &track)
{
	if (!pick.settings.enable_dmca_filtering)
		return false;
	const time_point_ns t = pick.t;
	return t - shuffle_latest_artist_start(pick.cache, track) <= DMCA_ARTIST_GAP ||
	       t - pick.cache.album_start(track.album_hash) < DMCA_ALBUM_GAP;
}

// The terms the track's own record gives and its random draw, the terms
// measured against the window at their bound. Every candidate the content
// rules let in draws here, in index order, so the draws do not depend on
// which candidates the window is asked about: one whose bound does not beat
// the best so far cannot win, and most never reach the cache. Inline: it
// is weighed for every candidate.
inline qarn_shuffle_score shuffle_own_terms(const shuffle_pick &pick, const qarn_track &track, mt_state *random)
{
	const qarn_shuffle_settings &settings = pick.settings;
	qarn_shuffle_score score = pick.window_bound;
	score.offline = settings.offline.max > 0 && !track.is_cached() ? pick.offline_ramp : 1.0;
	score.prefetched_but_not_played = track.is_cached() && track.time_played == 0 ? 1.0 : 0.0;
	score.random = static_cast<double>(mt_next_u32(random)) * 0x1p-32;
	return score;
}

// Replaces the bounds of shuffle_own_terms by what the window holds, the
// terms outside the scope by 0. For a track that stood in the window the
// result is its record, and the terms of shuffle_seen_terms keep their bound;
// else it is null and the score is whole.
const qarn_shuffle_cache::track_record *shuffle_window_terms(const shuffle_pick &pick, const qarn_track &track,
							    qarn_shuffle_score &score)
{
	const qarn_shuffle_settings &settings = pick.settings;
	const qarn_shuffle_cache &cache = pick.cache;
	const qarn_shuffle_cache::track_record *seen = cache.find_track(track.id.get_hash());
	// Play position 0 is a position like any other: only a track that never
	// stood in the window is fully separated.
	if (seen) {
		const int64_t d = std::llabs(int64_t{pick.play_pos} - seen->position);
		score.timeline_separation =
			shuffle_unit(d <= 5 ? 0.0 : static_cast<double>(d - 5) / settings.timeline.max);
	} else {
		score.timeline_separation = 1.0;
		score.track_age = pick.unseen_track_age;
		score.collection_separation = 1.0;
	}
	score.artist_age =
		pick.scope.artist ? shuffle_unit(shuffle_age(settings.artist, pick.t, shuffle_latest_artist_start(cache, track)))
				  : 0.0;
	score.album_age =
		pick.scope.album ? shuffle_unit(shuffle_age(settings.album, pick.t, cache.album_start(track.album_hash)))
				 : 0.0;
	return seen;
}

// The terms of a track that stood in the window and cost a curve each: the
// track age and the separation within the collection.
void shuffle_seen_terms(const shuffle_pick &pick, const qarn_track &track,
			const qarn_shuffle_cache::track_record &seen, qarn_shuffle_score &score)
{
	const qarn_shuffle_settings &settings = pick.settings;
	score.track_age = shuffle_unit(shuffle_age(settings.track, pick.t, seen.start));
	const std::optional<int32_t> gap =
		pick.cache.collection_gap(pick.collection_hash, pick.collection_count, track.id.get_hash(), seen);
	if (gap) {
		const double m = std::min(static_cast<double>(pick.num_tracks), settings.collection.max);
		score.collection_separation = shuffle_unit(shuffle_curve(settings.collection, *gap, m));
	} else {
		score.collection_separation = 1.0;
	}
}

// Works out the terms a pick left out, for the track it chose.
void shuffle_complete(const qarn_shuffle_settings &settings, const qarn_shuffle_cache &cache, const qarn_track &track,
		      time_point_ns t, shuffle_scope scope, qarn_shuffle_score &score)
{
	if (!scope.artist)
		score.artist_age = shuffle_unit(shuffle_age(settings.artist, t, shuffle_latest_artist_start(cache, track)));
	if (!scope.album)
		score.album_age = shuffle_unit(shuffle_age(settings.album, t, cache.album_start(track.album_hash)));
}

} // namespace

qarn_shuffle_score shuffle_score_of(const qarn_shuffle_settings &settings, const qarn_shuffle_cache &cache,
				    const qarn_track &track, uint32_t collection_hash, int32_t num_tracks,
				    int32_t play_pos, time_point_ns t, double offline_ramp, mt_state *random)
{
	const shuffle_pick pick =
		shuffle_pick_of(settings, cache, collection_hash, num_tracks, play_pos, t, offline_ramp, shuffle_scope{});
	qarn_shuffle_score score;
	if (shuffle_excluded(pick, track)) {
		score.excluded = true;
		return score;
	}
	score = shuffle_own_terms(pick, track, random);
	if (const qarn_shuffle_cache::track_record *seen = shuffle_window_terms(pick, track, score))
		shuffle_seen_terms(pick, track, *seen, score);
	return score;
}

} // namespace qarn

namespace qarn {

double shuffle_offline_ramp(const qarn_shuffle_settings &settings, const qarn_scheduling_session &session,
			    int32_t play_pos)
{
	if (session.low_diskcache || settings.offline.max <= 0)
		return 1.0;
	return shuffle_unit(shuffle_curve(settings.offline, static_cast<double>(play_pos - session.start_pos), settings.offline.max));
}

namespace {

// The track at index i of the collection when the scheduler lets it play
// (and, offline, when it is cached); null otherwise.
const qarn_track *shuffle_candidate(const qarn_shuffle_settings &settings, const qarn_scheduling_session &session,
				    const qarn_schedulable_collection_interface &collection, int32_t i, time_point_ns now)
{
	const collection_entry *entry = nullptr;
	if (ret_t ret = collection.get_track_entry(i, &entry))
		log_ret(ret, LOG_CORVO, log_severity::INFO, QARN_FFL);
	if (!entry) {
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_string(fmt::format("Did not find track_index: {} in collection {}", i, collection.get_id()));
		return nullptr;
	}
	qarn_track *track = nullptr;
	if (settings.track_db) {
		if (ret_t ret = settings.track_db->get_at(entry->track_id, &entry->track_db_position, &track))
			log_ret(ret, LOG_CORVO, log_severity::INFO, QARN_FFL);
	}
	if (!track) {
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_string(fmt::format("Did not find track id: {} in track_db", entry->track_id.view()));
		return nullptr;
	}
	if (settings.scheduler && !settings.scheduler->is_schedulable_at(*track, now))
		return nullptr;
	if (session.offline && !track->is_cached())
		return nullptr;
	return track;
}

} // namespace

ret_t qarn_shuffle_collection_one(const qarn_shuffle_settings &settings, qarn_scheduling_session &session,
				  const qarn_schedulable_collection_interface &collection,
				  qarn_play_context &play_context, int32_t play_pos, time_point_ns t,
				  qarn_shuffle_score *score, int32_t *index)
{
	*index = -1;
	if (!collection.is_ready())
		return QARN_RET(FAIL_NOT_LOADED, "collection not schedulable %s", collection.get_id());

	// One generator per pick, seeded from the pass and the pick's place in
	// it, so a pick repeats exactly.
	mt_state_ptr random(mt_create());
	mt_seed(random.get(), static_cast<uint32_t>(play_context.rand_seed) + static_cast<uint32_t>(play_context.position));
	QARN_LOG(LOG_SHUFFLE, log_severity::INFO)
		.append_cstr("get_best_index random: ")
		.append_kv({"random", play_context.rand_seed})
		.append_cstr(" slot_pos: ")
		.append_kv({"position", play_context.position});

	const shuffle_scope scope = shuffle_scope_of(settings);
	const int32_t num_tracks = collection.get_num_tracks();
	const shuffle_pick pick = shuffle_pick_of(settings, session.shuffle_cache, collection.get_id_hash(), num_tracks,
						  play_pos, t, shuffle_offline_ramp(settings, session, play_pos), scope);
	// The legal checks measure against the clock, read once for the pick.
	const time_point_ns now = qarn_now();
	double best = 0;
	const qarn_track *chosen = nullptr;
	for (int32_t i = 0; i < num_tracks; ++i) {
		const qarn_track *track = shuffle_candidate(settings, session, collection, i, now);
		if (!track)
			continue;
		if (shuffle_excluded(pick, *track)) {
			QARN_LOG(LOG_SHUFFLE, log_severity::INFO)
				.append_cstr("Ignoring track '")
				.append_kv({"id", std::string(track->id.view())})
				.append_cstr("' since it's explicitly excluded");
			continue;
		}
		qarn_shuffle_score raw = shuffle_own_terms(pick, *track, random.get());
		if (!(apply_weights(settings, raw).get_score() > best))
			continue;
		const qarn_shuffle_cache::track_record *seen = shuffle_window_terms(pick, *track, raw);
		double total = apply_weights(settings, raw).get_score();
		if (!(total > best))
			continue;
		if (seen) {
			shuffle_seen_terms(pick, *track, *seen, raw);
			total = apply_weights(settings, raw).get_score();
		}
		if (total > best) {
			best = total;
			*index = i;
			*score = raw;
			chosen = track;
		}
	}

	if (!chosen) {
		QARN_LOG(LOG_SHUFFLE, log_severity::DEBUG).append_cstr("Unable to get a track.");
		// Offline only cached tracks qualify: nothing found then is the
		// cache's state, no fault of the schedule to report each try.
		return qarn_make_ret(session.offline ? FAIL_NO_OFFLINE_TRACK_FOUND : FAIL_NO_TRACK_FOUND, QARN_FFL);
	}
	shuffle_complete(settings, session.shuffle_cache, *chosen, t, scope, *score);
	QARN_LOG(LOG_SHUFFLE, log_severity::DEBUG)
		.append_cstr("Choosing track_index: ")
		.append_kv({"index", *index})
		.append_cstr(" track: '")
		.append_kv({"track_id", std::string(chosen->id.view())})
		.append_cstr("' score: ")
		.append_kv({"track_score", best})
		.append_cstr(" ")
		.append_kv({"track_score_str", score->to_string()});
	play_context.position += 1;
	return {};
}

} // namespace qarn
