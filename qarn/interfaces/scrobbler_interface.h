#pragma once

#include "qarn/interfaces/module_id.h"
#include "util/clock.h"

namespace qarn {

// The scrobbler (id 36) as other modules read it.
class qarn_scrobbler_interface {
public:
	static constexpr module_id module_slot = MODULE_SCROBBLER;
	virtual ~qarn_scrobbler_interface() = default;

	// Of the last successful scrobble; 0 when there was none. Any thread.
	virtual time_point_ns get_last_successful_scrobble_time() = 0;
};

} // namespace qarn
