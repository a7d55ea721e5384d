#pragma once

#include "qarn/module.h"

namespace qarn {

class qarn_metrics;

// The module "metric_collector" as other units reach it: the holder of the
// metrics registry, living as long as the module. An application may run
// without it.
class qarn_metric_collector_interface : public qarn_module_instance {
public:
	using qarn_module_instance::qarn_module_instance;

	virtual qarn_metrics &get_metrics() = 0;
};

} // namespace qarn
