/*
 * Makes the metric collector module: the descriptor's factory creates the object, whose
 * constructor hands its slot id and name to the module base class.
 */
#include "qarn/health/metric_collector.h"

namespace qarn {
namespace {

[[nodiscard]] ret_t make_metric_collector(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_metric_collector>();
	return {};
}

} // namespace

const qarn_module_descriptor metric_collector_module_descriptor{
	"metric_collector", MODULE_METRIC_COLLECTOR, make_metric_collector};

qarn_metric_collector::qarn_metric_collector()
	: qarn_module_instance(MODULE_METRIC_COLLECTOR, "metric_collector")
{
}

} // namespace qarn
