/*
 * Registers the metric collector's and the health monitor's descriptors in the table the caller
 * passes.
 */
#include "qarn/health/health_modules.h"

#include "qarn/health/metric_collector.h"
#include "qarn/health/monitor.h"

namespace qarn {

void register_health_modules(qarn_module_table &table)
{
	qarn_register(table, metric_collector_module_descriptor);
	qarn_register(table, monitor_module_descriptor);
}

} // namespace qarn
