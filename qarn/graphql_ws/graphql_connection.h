#pragma once

// A GraphQL connection that carries subscriptions and single operations.
// Threads: every call and every callback on the connection's loop; no locks.

#include "qarn/graphql_ws/graphql_subscription.h"
#include "util/ret_value.h"

#include "util/nlohmann_json.h"

#include <functional>
#include <map>
#include <string>

namespace qarn {

using graphql_variables = std::map<std::string, std::string>;
// Receives each result's whole "payload".
using graphql_next_callback = std::function<void(const nlohmann::json &)>;
// Once, when the subscription ends: empty for a normal end.
using graphql_error_callback = std::function<void(const ret_t &)>;

class qarn_graphql_connection {
public:
	virtual bool is_connected() const = 0;
	virtual bool is_connecting() const = 0;
	// Ends the connection now; on_closed hears of it before close returns.
	virtual void close() = 0;
	// One operation with one result: data gets the first payload, error a
	// failure.
	virtual void execute(const std::string &query, const graphql_variables &variables, graphql_next_callback data,
			     graphql_error_callback error) = 0;
	// Both callbacks are required. The empty handle when nothing was started.
	virtual qarn_graphql_subscription subscribe(const std::string &query, const graphql_variables &variables,
						    graphql_next_callback next, graphql_error_callback error) = 0;
	virtual nlohmann::json status_json() const = 0;
	virtual ~qarn_graphql_connection() = default;
};

} // namespace qarn
