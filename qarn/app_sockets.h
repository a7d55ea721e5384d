#pragma once

// The socket factory with its settings taken from the application.

#include "qarn/socket/socket_factory.h"

#include <memory>

namespace qarn {

class qarn_application;

// "proxy_server" from the application's configuration and the metric
// collector's metrics when it has that module, read afresh for every stack.
std::shared_ptr<qarn_socket_interface> create_socket(qarn_application &app, qarn_select &loop, bool secure);

} // namespace qarn
