#pragma once

#include "qarn/interfaces/module_id.h"
#include "qarn/util/metrics.h"

namespace qarn {

// The module that owns the metrics registry, module "metric_collector" (id
// 35). An application may run without it; its users then count nothing.
class qarn_metric_collector_interface {
public:
	static constexpr module_id module_slot = MODULE_METRIC_COLLECTOR;
	virtual ~qarn_metric_collector_interface() = default;

	// Lives as long as the module. Any thread: the playback thread counts
	// into the same series as the application thread.
	virtual qarn_metrics &get_metrics() = 0;
};

} // namespace qarn
