#pragma once

#include "qarn/module.h"
#include "qarn/track/track_id.h"

#include <cstdint>

namespace qarn {

// The prefetch planner (id 18) as the disk cache reaches it, on the
// application loop.
class qarn_prefetch_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_PREFETCH;
	using qarn_module_instance::qarn_module_instance;

	// Caps the cache-rotation allotment by the disk cache's current clean
	// target; returns the new allotment in bytes.
	virtual int64_t update_cache_rotation_allotment() = 0;
	// The track of the entry being downloaded now; empty when none is.
	virtual qarn_track_id get_current_track_id() = 0;
};

} // namespace qarn
