/*
 * Turns one operation into a promise step with a request beneath it, and the reply into a call of
 * on_data or on_error. perform_graphql_operation takes a request from the subclass, has
 * prepare_request fill it, and wraps the callbacks in a graphql_completion. The completion and the
 * request layer share that request object: the reply is left in it and read from there. The step
 * must exist before the request is performed, because the request's own promise hangs under it.
 */
#include "qarn/graphql/graphql_client.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/request/graphql_errors.h"
#include "qarn/util/promise.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/service_host_set.h"
#include "util/json.h"

#include <exception>
#include <utility>
#include <vector>

namespace qarn {
namespace {

// A credential can come from the authentication mode or from a header, so both are looked at.
// AUTH_BEARER_IF_AVAILABLE counts even when there may be no token to send.
bool graphql_request_has_credentials(const qarn_request_data &req)
{
	if (req.send_access_token == AUTH_BEARER_REQUIRED || req.send_access_token == AUTH_BEARER_IF_AVAILABLE ||
	    req.send_access_token == AUTH_BASIC)
		return true;
	for (const auto &[name, value] : req.headers)
		if (is_credential_header(name))
			return true;
	return false;
}

// The end of one operation. It holds everything by value (the metric
// collector is a module and outlives every request), so the client that
// started the operation may be gone by the time the reply arrives.
class graphql_completion {
public:
	// The clock starts here, after the body was prepared and before the request is performed, so
	// the measured time leaves out the preparation.
	graphql_completion(qarn_metric_collector_interface *metrics, std::string operation_name,
			   graphql_on_data on_data, graphql_on_error on_error, request_ptr request)
		: metrics_(metrics), operation_name_(std::move(operation_name)), on_data_(std::move(on_data)),
		  on_error_(std::move(on_error)), request_(std::move(request)), started_(qarn_now())
	{
	}

	// A ret_t that tests true is a failure. The result is that of performing the request, or the
	// reason it was never started.
	ret_t operator()(qarn_promise *step, ret_t result)
	{
		json_object *body = request_ ? request_->resp.response_json.get() : nullptr;
		const std::vector<qarn_graphql_error> errors = parse_graphql_errors(body);
		// A reply that arrived well can still list GraphQL errors. Both are chained into one
		// outcome, so listed errors lead to on_error even when "data" stands beside them.
		ret_t outcome = ret_chain_move(std::move(result), ret_t_from_graphql_error_list(errors));
		// Recorded before either callback runs: their time is not measured, and the error label
		// shows the outcome known at this point, not a reply that later turns out unreadable.
		record(outcome, errors);
		if (outcome)
			return fail(step, std::move(outcome));

		nlohmann::json reply;
		try {
			// request_ cannot be null here: without a request the step is resolved with
			// FAIL_UNINITIALIZED, which has already gone to fail above.
			reply = request_->resp.get_response_json();
		} catch (const nlohmann::json::exception &e) {
			return fail(step, QARN_RET(FAIL_BAD_DATA, "Reply of operation %s does not read: %s",
						   operation_name_, e.what()));
		}
		// Only the presence of the member counts: {"data": null} passes and hands on_data a JSON
		// null, while {} fails.
		if (!reply.is_object() || !reply.contains("data"))
			return fail(step, QARN_RET(FAIL_BAD_DATA, "No data in response for operation %s", operation_name_));
		try {
			// A failure that on_data returns becomes the step's result as it is. Only a throw
			// leads on to on_error, which then runs after on_data has done part of its work.
			return on_data_(step, std::move(reply["data"]));
		} catch (const std::exception &e) {
			return fail(step, QARN_RET(FAIL_PARSE_ERROR, "Reading the reply of operation %s failed: %s",
						   operation_name_, e.what()));
		} catch (...) {
			return fail(step, QARN_RET(FAIL_PARSE_ERROR, "Reading the reply of operation %s failed",
						   operation_name_));
		}
	}

private:
	// What on_error returns becomes the step's result, so a callback that returns an empty ret_t
	// ends the step as a success. The failure is passed without a move because the catch branches
	// still chain it.
	ret_t fail(qarn_promise *step, ret_t failure)
	{
		try {
			return on_error_(step, failure);
		} catch (const std::exception &e) {
			return ret_chain_move(std::move(failure),
					      QARN_RET(FAIL, "Error callback of operation %s failed: %s", operation_name_,
						       e.what()));
		} catch (...) {
			return ret_chain_move(std::move(failure),
					      QARN_RET(FAIL, "Error callback of operation %s failed", operation_name_));
		}
	}

	void record(const ret_t &outcome, const std::vector<qarn_graphql_error> &errors) const
	{
		if (metrics_ == nullptr)
			return;
		qarn_metric_families &families = metrics_->get_metrics().families();
		// Nanoseconds to seconds: 250000000 / 1e9 is 0.25.
		const double seconds = static_cast<double>(qarn_now() - started_) / 1e9;
		families.graphql_documents_duration_seconds
			.Add({{"host", request_ ? request_->req.url.host : std::string()},
			      {"operation_name", operation_name_.empty() ? "<unknown>" : operation_name_},
			      {"error", std::string(ret_code_name(ret_code(outcome)))}},
			     request_duration_buckets())
			.Observe(seconds);
		// The duration is observed once per operation, but errors are counted one by one: a reply
		// listing three adds three.
		for (const qarn_graphql_error &error : errors)
			families.graphql_document_errors_total
				.Add({{"code", std::string(graphql_error_code_label(error.code))}})
				.Increment();
	}

	qarn_metric_collector_interface *metrics_;
	std::string operation_name_;
	graphql_on_data on_data_;
	graphql_on_error on_error_;
	request_ptr request_;
	time_point_ns started_;
};

} // namespace

void qarn_graphql_client::perform_graphql_operation(qarn_promise *promise, const std::string &query,
						    const std::string &operation_name, nlohmann::json variables,
						    qarn_graphql_operation_options &options, graphql_on_data on_data,
						    graphql_on_error on_error, qarn_ffl ffl)
{
	request_ptr request = create_request();
	ret_t started = request ? prepare_request(request, query, operation_name, std::move(variables), options)
				: QARN_RET(FAIL_UNINITIALIZED, "No request for operation %s", operation_name);
	// The request is copied into the completion, not moved, since perform_promise below still
	// needs it. It may be null here.
	graphql_completion completion(context_.metrics, operation_name, std::move(on_data), std::move(on_error),
				      request);
	qarn_promise *step = nullptr;
	if (options.run_as_sibling)
		step = new qarn_promise_fnc_sibling(promise, std::move(completion), ffl);
	else
		step = new qarn_promise_fnc_child(promise, std::move(completion), ffl);
	if (!started) {
		// The request's own promise hangs under the step, so the step
		// completes with the request even when it is refused at once.
		started = context_.requests != nullptr
				  ? context_.requests->perform_promise(request, step, QARN_FFL)
				  : QARN_RET(FAIL_UNINITIALIZED, "No request manager for operation %s", operation_name);
	}
	// Reached on every path. A failure to prepare or start the request gets to the completion, and
	// so to on_error, only through this call.
	step->resolve(started);
}

// An empty result means the request is ready to perform. Any failure returned here keeps it from
// being performed.
ret_t qarn_graphql_client::prepare_request(const request_ptr &request, const std::string &query,
					   const std::string &operation_name, nlohmann::json variables,
					   const qarn_graphql_operation_options &options) const
{
	qarn_request_data &req = request->req;
	req.flags |= REQUEST_FLAG_JSON;
	req.request_key = options.request_key;
	if (options.allow_during_shutdown)
		req.flags |= REQUEST_FLAG_SURVIVE_SHUTDOWN;
	if (options.token)
		req.set_header("Authorization", "Bearer " + options.token->token);
	if (options.timeout)
		req.timeout = *options.timeout;
	for (const auto &[name, value] : options.headers)
		req.set_header(name, value);

	// This check has to follow the token and the header loop, since either may have added a
	// credential. A request without credentials skips it and may go to any host.
	if (graphql_request_has_credentials(req)) {
		// All three must hold. Without a session there is no list of hosts to compare with, so a
		// request with credentials is then refused even over https.
		const bool back_end = req.url.scheme == "https" && context_.session != nullptr &&
				      config_service_hosts(context_.session->get_config()).is_service_host(req.url.host);
		if (!back_end)
			return QARN_RET(FAIL_PARAM, "Credentials go only to the back end's own hosts over https, not to '%s'",
					req.url.to_string());
	}

	try {
		// Members are written sorted by key, which is the envelope's order.
		nlohmann::json body = nlohmann::json::object();
		body["operationName"] = operation_name;
		body["query"] = query;
		body["variables"] = std::move(variables);
		json_ptr converted = nlohmann_to_json_c(body);
		if (!converted)
			return QARN_RET(FAIL_BAD_DATA, "Body of operation %s does not convert", operation_name);
		req.request_json = std::move(converted);
	} catch (const nlohmann::json::exception &e) {
		return QARN_RET(FAIL_BAD_DATA, "Body of operation %s does not write as JSON: %s", operation_name,
				e.what());
	}
	return {};
}

} // namespace qarn
