#pragma once

#include "qarn/http/url.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/track_id.h"
#include "util/clock.h"

#include <optional>
#include <string>

namespace qarn {

// The texts of the timeline entry a prefetched track was planned in, for
// the prefetcher's views.
struct qarn_prefetch_timeline_part {
	std::string channel_id;
	std::string collection_id;
};

// One track chosen for download into the cache ahead of playback: what a
// source hands the prefetcher and what the prefetcher hands the engine.
// Empty track id: nothing to prefetch now.
struct qarn_prefetch_entry {
	qarn_track_id track_id;
	// When the entry was chosen (wall clock).
	time_point_ns time = 0;
	std::optional<qarn_prefetch_timeline_part> timeline;
	// The bitrate configured when the entry was chosen; NA when the
	// setting names none.
	bitrate_t bitrate = bitrate_t::NA;
	// The audio location a playback-plan entry carries.
	std::optional<http::url> url;
	std::optional<float> gain;

	bool empty() const noexcept { return track_id.empty(); }
	void clear() { *this = qarn_prefetch_entry{}; }
};

// The prefetch status a source reports; it only ever grows, each step
// keeping the larger of the old value and its own.
enum prefetch_status : int32_t {
	PREFETCH_STATUS_NONE = 0,
	PREFETCH_STATUS_CURRENTLY_PLAYING = 1,
	PREFETCH_STATUS_NO_MORE_ENTRIES = 2,
	PREFETCH_STATUS_ALLOTMENT_FILLED = 3,
	PREFETCH_STATUS_PREFETCHED_RECENTLY = 4,
	PREFETCH_STATUS_PREPARED = 5,
};

inline void raise_prefetch_status(int32_t *status, int32_t value) noexcept
{
	if (status && *status < value)
		*status = value;
}

} // namespace qarn
