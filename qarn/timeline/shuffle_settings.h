#pragma once

#include "qarn/timeline/shuffle_score.h"

#include <cstdint>

namespace qarn {

class qarn_config;
class qarn_scheduler_interface;
class qarn_track_db_interface;

enum shuffle_shape : int32_t {
	SHUFFLE_SHAPE_WINDOW = 0,
	SHUFFLE_SHAPE_EXPONENTIAL = 1,
};

// One term of the weighted shuffle.
struct qarn_shuffle_term_settings {
	// Seconds for the ages, positions for offline and timeline, entries for
	// collection.
	double max = 0;
	// Curvature of the exponential shape; 0 makes it linear.
	double exp = 0;
	double one_minus_e_exp = 0;
	double weight = 0;
	int32_t shape = SHUFFLE_SHAPE_WINDOW;
};

// The weights and shapes under "shuffle", read once per scheduling run.
struct qarn_shuffle_settings {
	qarn_shuffle_settings() = default;
	// An absent number reads 0, an absent shape as exponential. With the
	// DMCA content rules on, the track, artist and album weights are at
	// least their dmca_min_weight.
	qarn_shuffle_settings(const qarn_config &config, qarn_track_db_interface *track_db,
			      qarn_scheduler_interface *scheduler);

	qarn_track_db_interface *track_db = nullptr;
	qarn_scheduler_interface *scheduler = nullptr;
	bool enable_dmca_filtering = false;
	qarn_shuffle_term_settings track;
	qarn_shuffle_term_settings artist;
	qarn_shuffle_term_settings album;
	qarn_shuffle_term_settings offline;
	qarn_shuffle_term_settings random;
	qarn_shuffle_term_settings timeline;
	qarn_shuffle_term_settings collection;
	qarn_shuffle_term_settings prefetched_but_not_played;
};

// Every term times its weight; excluded is kept.
// Inline: the shuffle weighs every candidate of a collection.
inline qarn_shuffle_score apply_weights(const qarn_shuffle_settings &settings, const qarn_shuffle_score &score)
{
	qarn_shuffle_score weighted = score;
	weighted.track_age *= settings.track.weight;
	weighted.artist_age *= settings.artist.weight;
	weighted.album_age *= settings.album.weight;
	weighted.offline *= settings.offline.weight;
	weighted.random *= settings.random.weight;
	weighted.timeline_separation *= settings.timeline.weight;
	weighted.collection_separation *= settings.collection.weight;
	weighted.prefetched_but_not_played *= settings.prefetched_but_not_played.weight;
	return weighted;
}

} // namespace qarn
