#pragma once

#include "util/json_ptr.h"

#include <asio/ip/tcp.hpp>

namespace qarn {

// One object per resolved entry, in the resolver's order: "host_name",
// "service_name", "address", "is_v4", "is_v6", "is_loopback", "port".
json_ptr resolver_results_to_json(const asio::ip::tcp::resolver::results_type &results);

} // namespace qarn
