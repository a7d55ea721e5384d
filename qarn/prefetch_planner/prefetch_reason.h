#pragma once

#include <cstdint>

namespace qarn {

// Why one choice of the planner ended as it did.
enum prefetch_reason : int32_t {
	PREFETCH_REASON_UNKNOWN = 0,
	PREFETCH_REASON_PREFETCHED_RECENTLY = 1,
	PREFETCH_REASON_CURRENTLY_PLAYING = 2,
	PREFETCH_REASON_NO_MORE_ENTRIES = 3,
	PREFETCH_REASON_TIME_ALLOTMENT_FILLED = 4,
	PREFETCH_REASON_FROM_TIMELINE = 5,
	PREFETCH_REASON_FROM_CHANNEL = 6,
	PREFETCH_REASON_OVERTRANSACTION_LIMIT = 7,
	PREFETCH_REASON_TRICKLE_LIMIT = 8,
	PREFETCH_REASON_POST_ROTATION_DISABLED = 9,
	PREFETCH_REASON_POST_TIMELINE_DISABLED = 10,
};

// "unknown", "track_prefetched_recently", ...; "ERROR: missing mapping"
// for any other value.
const char *prefetch_reason_name(int32_t reason) noexcept;

// The reason a channel source's prefetch status (prefetch_status) gives;
// unknown for a status outside 1 to 5.
prefetch_reason prefetch_reason_of_status(int32_t status) noexcept;

} // namespace qarn
