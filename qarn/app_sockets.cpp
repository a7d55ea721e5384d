#include "qarn/app_sockets.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/metric_collector.h"

namespace qarn {

std::shared_ptr<qarn_socket_interface> create_socket(qarn_application &app, qarn_select &loop, bool secure)
{
	socket_stack_settings settings;
	settings.proxy_server = app.get_config().get_string("proxy_server", nullptr);
	if (auto *collector = app.find<qarn_metric_collector_interface>())
		settings.metrics = &collector->get_metrics();
	return create_socket(loop, secure, settings);
}

} // namespace qarn
