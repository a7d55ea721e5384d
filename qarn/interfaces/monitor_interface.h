#pragma once

#include "qarn/interfaces/module_id.h"
#include "util/ret_value.h"

namespace qarn {

// The health monitor, module "monitor" (id 29), as the track pipes reach it
// after repeated failed requests. Application thread.
class qarn_monitor_interface {
public:
	static constexpr module_id module_slot = MODULE_MONITOR;
	virtual ~qarn_monitor_interface() = default;

	// Runs the connectivity, memory and status checks at once; the chained
	// results of asking for each.
	[[nodiscard]] virtual ret_t rerun_tasks_for_troubles() = 0;
};

} // namespace qarn
