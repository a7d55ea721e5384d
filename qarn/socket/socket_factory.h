#pragma once

#include "qarn/socket/socket_interface.h"

#include <memory>
#include <string>

namespace qarn {

class qarn_metrics;
class qarn_select;

// What a socket stack takes from its user: the proxy's URL ("proxy_server";
// empty: none) and the metrics to count bytes into (null: none).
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

} // namespace qarn
