#pragma once

// The weighted shuffle: a collection played in shuffle order is not drawn
// from at random; every track is scored on how long ago it, its artists and
// its album played, how far back it stood in the timeline, how many tracks
// of its collection came since it last did, whether it is cached, and a
// seeded random part, and the best total wins. The same play context,
// collection, cache and track records give the same pick.

#include "qarn/timeline/shuffle_score.h"
#include "qarn/timeline/shuffle_settings.h"
#include "qarn/util/random.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>

namespace qarn {

class qarn_play_context;
class qarn_schedulable_collection_interface;
class qarn_shuffle_cache;
class qarn_track;
struct qarn_scheduling_session;

// The unweighted score of one candidate planned to start at t at play_pos.
// offline_ramp is the offline term for uncached tracks; random is drawn from
// the generator only for a track the content rules do not exclude.
qarn_shuffle_score shuffle_score_of(const qarn_shuffle_settings &settings, const qarn_shuffle_cache &cache,
				    const qarn_track &track, uint32_t collection_hash, int32_t num_tracks,
				    int32_t play_pos, time_point_ns t, double offline_ramp, mt_state *random);

// The offline term of uncached tracks at play_pos of the run: 1 with a small
// disk cache; else rising from 0 at the run's first position to 1 after
// shuffle.offline.max positions.
double shuffle_offline_ramp(const qarn_shuffle_settings &settings, const qarn_scheduling_session &session,
			    int32_t play_pos);

// Picks the best track of the collection for play_pos, planned to start at
// t. On success *index is its index and *score its unweighted score, and the
// play context's position moves on by one; FAIL_NOT_LOADED for a collection
// that is not ready, FAIL_NO_TRACK_FOUND (empty message) when no track
// scores above 0, FAIL_NO_OFFLINE_TRACK_FOUND when so offline. *index is -1
// unless a track was chosen.
[[nodiscard]] ret_t qarn_shuffle_collection_one(const qarn_shuffle_settings &settings,
						qarn_scheduling_session &session,
						const qarn_schedulable_collection_interface &collection,
						qarn_play_context &play_context, int32_t play_pos, time_point_ns t,
						qarn_shuffle_score *score, int32_t *index);

} // namespace qarn
