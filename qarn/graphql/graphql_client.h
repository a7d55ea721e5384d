#pragma once

// Every GraphQL operation the player sends over HTTP goes through
// qarn_graphql_client::perform_graphql_operation: one POST of the envelope
// {"operationName", "query", "variables"} on the request layer, run as one
// step of the caller's promise tree, timed and counted per operation, and
// ending in exactly one of the caller's callbacks with the reply's "data" or
// a failure. A subclass only says which request reaches its endpoint.

#include "qarn/request/request.h"
#include "qarn/util/jwt.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/ret_value.h"

#include "util/nlohmann_json.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qarn {

class qarn_application;
class qarn_metric_collector_interface;
class qarn_promise;
class qarn_request_manager_interface;
class qarn_session_interface;

// The reply's "data" member (a JSON null included).
using graphql_on_data = std::function<ret_t(qarn_promise *step, nlohmann::json data)>;
// Transport, HTTP and GraphQL failures, and replies without "data".
using graphql_on_error = std::function<ret_t(qarn_promise *step, ret_t failure)>;

// The modules a GraphQL client works through, handed over once.
struct qarn_graphql_client_context {
	qarn_request_manager_interface *requests = nullptr;
	// May be absent: nothing is counted then.
	qarn_metric_collector_interface *metrics = nullptr;
	// Its configuration names the back end's own hosts (and the endpoints).
	qarn_session_interface *session = nullptr;
};

class qarn_graphql_client_interface {
public:
	struct qarn_graphql_operation_options {
		// Appended after the caller's promise's other children instead of
		// becoming its only child, so several operations can share it.
		bool run_as_sibling = false;
		// Performed even while the request manager takes no new requests.
		bool allow_during_shutdown = false;
		// Sent as "Authorization: Bearer <token>".
		std::optional<qarn_jwt_token> token;
		std::string request_key;
		// Else the request layer's default.
		std::optional<duration_ns> timeout;
		// Set after the bearer header, so an "Authorization" entry replaces it.
		std::map<std::string, std::string> headers;
	};

	virtual void perform_graphql_operation(qarn_promise *promise, const std::string &query,
					       const std::string &operation_name, nlohmann::json variables,
					       qarn_graphql_operation_options &options, graphql_on_data on_data,
					       graphql_on_error on_error, qarn_ffl ffl) = 0;
	virtual ~qarn_graphql_client_interface() = default;
};

using qarn_graphql_operation_options = qarn_graphql_client_interface::qarn_graphql_operation_options;

class qarn_graphql_client : public qarn_graphql_client_interface {
public:
	explicit qarn_graphql_client(qarn_graphql_client_context context) : context_(context) {}

	// Returns once the request is handed over; the outcome comes later on the
	// application loop, or before this returns when the request is refused at
	// once. Credentials (the token, a credential header or the request's own
	// bearer mode) go only over https to one of the back end's own hosts;
	// otherwise nothing is sent and on_error gets FAIL_PARAM. Whatever a
	// callback throws ends the step as a failure instead of leaving it.
	void perform_graphql_operation(qarn_promise *promise, const std::string &query,
				       const std::string &operation_name, nlohmann::json variables,
				       qarn_graphql_operation_options &options, graphql_on_data on_data,
				       graphql_on_error on_error, qarn_ffl ffl) final;

protected:
	// A fresh request for the endpoint: its URL and authentication mode; the
	// runner adds body, headers, flags and time-out. Null when the endpoint
	// cannot be reached (the operation then fails).
	virtual request_ptr create_request() = 0;

	const qarn_graphql_client_context &context() const noexcept { return context_; }

private:
	ret_t prepare_request(const request_ptr &request, const std::string &query, const std::string &operation_name,
			      nlohmann::json variables, const qarn_graphql_operation_options &options) const;

	qarn_graphql_client_context context_;
};

} // namespace qarn
