/*
 * Turns planner reasons into log names and channel source statuses into reasons, through two
 * bounds-checked tables that depend on position.
 */
#include "qarn/prefetch_planner/prefetch_reason.h"

#include <array>

namespace qarn {

// The reason is the index, so names must follow the enum's order: 4 gives "time_allotment_filled".
const char *prefetch_reason_name(int32_t reason) noexcept
{
	static constexpr std::array<const char *, 11> names = {
		"unknown",
		"track_prefetched_recently",
		"entry_currently_playing",
		"no_more_entries_to_prefetch",
		"time_allotment_filled",
		"prepared_entry_from_timeline",
		"prepared_entry_from_channel",
		"rotation_overstransaction_limit_reached",
		"trickle_undertransaction_limit_reached",
		"post_cache_rotation_prefetch_disabled",
		"post_timeline_prefetch_disabled",
	};
	if (reason < 0 || static_cast<size_t>(reason) >= names.size())
		return "ERROR: missing mapping";
	return names[static_cast<size_t>(reason)];
}

// Statuses start at 1, hence the shift by one: status 3 reads index 2,
// PREFETCH_REASON_TIME_ALLOTMENT_FILLED.
prefetch_reason prefetch_reason_of_status(int32_t status) noexcept
{
	static constexpr std::array<prefetch_reason, 5> reasons = {
		PREFETCH_REASON_CURRENTLY_PLAYING,    PREFETCH_REASON_NO_MORE_ENTRIES,
		PREFETCH_REASON_TIME_ALLOTMENT_FILLED, PREFETCH_REASON_PREFETCHED_RECENTLY,
		PREFETCH_REASON_FROM_CHANNEL,
	};
	if (status < 1 || status > static_cast<int32_t>(reasons.size()))
		return PREFETCH_REASON_UNKNOWN;
	return reasons[static_cast<size_t>(status - 1)];
}

} // namespace qarn
