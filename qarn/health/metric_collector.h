#pragma once

#include "qarn/util/metrics.h"
#include "qarn/module.h"

namespace qarn {

// The module that owns the metrics registry, module "metric_collector". An
// application may run without it; its users then count nothing.
class qarn_metric_collector_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_METRIC_COLLECTOR;
	using qarn_module_instance::qarn_module_instance;

	// Lives as long as the module.
	virtual qarn_metrics &get_metrics() = 0;
};

class qarn_metric_collector final : public qarn_metric_collector_interface {
public:
	qarn_metric_collector();

	qarn_metrics &get_metrics() override { return metrics_; }

private:
	qarn_metrics metrics_;
};

extern const qarn_module_descriptor metric_collector_module_descriptor;

} // namespace qarn
