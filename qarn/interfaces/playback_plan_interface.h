#pragma once

#include "qarn/interfaces/module_id.h"
#include "qarn/interfaces/play_mode.h"
#include "util/ret_value.h"

#include <optional>
#include <string>
#include <vector>

namespace qarn {

// The playback plan module (id 37) as the queued-tracks module and the
// session reach it: while the plan is in charge, the queue lives with the
// remote playback-control service. Application thread.
class qarn_playback_plan_interface {
public:
	static constexpr module_id module_slot = MODULE_PLAYBACK_PLAN;
	virtual ~qarn_playback_plan_interface() = default;

	[[nodiscard]] virtual ret_t queue_tracks(const std::vector<std::string> &track_ids, bool immediate) = 0;
	[[nodiscard]] virtual ret_t clear_queue() = 0;
	[[nodiscard]] virtual ret_t set_queue(const std::vector<std::string> &track_ids, bool immediate) = 0;
	// The play modes the plan's current playback session offers, in its
	// order; none while it carries no such settings.
	virtual std::optional<std::vector<play_mode_setting>> get_available_play_modes() { return std::nullopt; }
};

} // namespace qarn
