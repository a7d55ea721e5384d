#pragma once

// The source of the timeline's future: the local scheduler, or the playback
// plan that follows the remote playback-control service (with the scheduler
// as its fallback). The playback thread reads the future; requests are made
// on the application thread.

#include "qarn/timeline/entry_decorator.h"
#include "qarn/timeline/timeline_entries.h"
#include "util/ffl.h"
#include "util/ret_value.h"

#include <cstdint>
#include <memory>

namespace qarn {

class qarn_config;

class qarn_future_provider {
public:
	virtual ~qarn_future_provider() = default;

	// Replaces (and deletes) the decorator applied to every new future.
	virtual void set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator> decorator) = 0;
	// The caller locks the window itself.
	virtual qarn_timeline_entries &get_future() = 0;
	// False while a new future is being built; any thread.
	virtual bool is_future_ready() = 0;
	// Whether the future may stand in for the timeline up to (not
	// including) play_pos.
	virtual bool is_future_applicable(int32_t play_pos) = 0;
	// Asks for a new future after the delay; place names the requester and
	// its reason.
	[[nodiscard]] virtual ret_t request_new_future(qarn_ffl place, double delay_seconds) = 0;
};

// The playback plan is the provider while the configured
// "target_playback_plan_version" is below 2; the built-in 99 (also when the
// key is absent) leaves the scheduler in charge.
bool playback_plan_enabled(const qarn_config &config);

} // namespace qarn
