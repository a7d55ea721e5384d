#pragma once

#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/module.h"

namespace qarn {

// Module id 35: holds the registry; pushes nothing anywhere.
class qarn_metric_collector final : public qarn_module_instance, public qarn_metric_collector_interface {
public:
	qarn_metric_collector();

	qarn_metrics &get_metrics() override { return metrics_; }

private:
	qarn_metrics metrics_;
};

extern const qarn_module_descriptor metric_collector_module_descriptor;

} // namespace qarn
