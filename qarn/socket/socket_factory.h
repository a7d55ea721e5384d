#pragma once

#include "qarn/socket/socket_interface.h"

#include <memory>
#include <string>

namespace qarn {

class qarn_application;
class qarn_metrics;
class qarn_select;

// What a socket stack takes from the application, read afresh for every
// stack: the merged configuration value "proxy_server" and the metric
// collector's metrics (null when the application has no such module).
struct socket_stack_settings {
	std::string proxy_server;
	qarn_metrics *metrics = nullptr;
};

// Builds a new, closed stack for one connection and returns its top. From
// the bottom: TCP; statistics when there are metrics; with a proxy, TLS to
// the proxy when its URL's scheme is exactly "https", then the proxy; TLS to
// the destination when secure. Failures come later, through the
// completions.
std::shared_ptr<qarn_socket_interface> create_socket(qarn_select &loop, bool secure,
						     const socket_stack_settings &settings);

// The same with the settings taken from the application: "proxy_server" from
// its configuration, the metrics from its "metric_collector" module when it
// has one.
std::shared_ptr<qarn_socket_interface> create_socket(qarn_application &app, qarn_select &loop, bool secure);

} // namespace qarn
