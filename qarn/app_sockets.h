#pragma once

// The socket factory with its settings taken from the player's
// configuration and metric collector.

#include "qarn/socket/socket_factory.h"

#include <memory>

namespace qarn {

class qarn_config;
class qarn_metric_collector_interface;

// "proxy_server" read afresh from config for every stack, and the
// collector's metrics when there is one.
std::shared_ptr<qarn_socket_interface> create_socket(const qarn_config &config, qarn_metric_collector_interface *collector,
						     qarn_select &loop, bool secure);

} // namespace qarn
