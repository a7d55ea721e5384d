#pragma once

// Whether a plan the playback service sent replaces the plan held: by
// version, never an empty plan over a non-empty one of the same version,
// and not while the plan's own entries still wait to be reported.
// Threads: application thread (the scrobbler takes the timeline lock).

#include "qarn/playback_messages/playback_plan.h"
#include "util/ret_value.h"

#include <optional>

namespace qarn {

class qarn_scrobbler_interface;

inline constexpr const char *PLAN_DEFERRED_MESSAGE = "Deferring playback plan update due to active scrobbling";

// Empty: the incoming plan replaces the held one. FAIL_MISS_DATA when
// deferred or empty against items of the same version, FAIL_OLD_DATA when
// older. Changes nothing.
[[nodiscard]] ret_t should_apply_new_playback_plan(const std::optional<fetched_playback_plan> &held,
						   const playback_plan &incoming, qarn_scrobbler_interface *scrobbler);

} // namespace qarn
