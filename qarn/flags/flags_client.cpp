/*
 * Builds the two flag operations, runs them through perform_graphql_operation and turns the
 * replies into typed callbacks. A fetch renders the user context as a header value first, then
 * sends the flag names and decodes the reply before on_success sees it. A report sends the applied
 * flags with the resolve token that the caller carried over from a fetch. Both need the context's
 * session, from which create_request takes its configuration.
 */
#include "qarn/flags/flags_client.h"

#include "qarn/graphql/request_tesselmark_api.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/util/promise.h"
#include "util/time.h"

#include <utility>

namespace qarn {
namespace {

nlohmann::json time_json(time_point_ns t)
{
	nlohmann::json out;
	time_point_to_json(out, t);
	return out;
}

} // namespace

bool qarn_flags_client::decode_flag_response(const nlohmann::json &data, qarn_flag_response &out)
{
	if (!data.is_object())
		return false;
	// The name occurs twice, as the query's field and as the list inside it: {"flags": {"flags":
	// [...], "resolveToken": "..."}}.
	const auto flags = data.find("flags");
	if (flags == data.end() || !flags->is_object())
		return false;
	const auto list = flags->find("flags");
	if (list == flags->end() || !list->is_array())
		return false;
	// One malformed element rejects the whole reply. An empty list passes, but the token is still
	// required after it.
	for (const nlohmann::json &element : *list) {
		if (!element.is_object())
			return false;
		const auto name = element.find("name");
		const auto properties = element.find("properties");
		if (name == element.end() || !name->is_string() || properties == element.end() ||
		    !properties->is_string())
			return false;
		out.flags.push_back({name->get<std::string>(), properties->get<std::string>()});
	}
	const auto token = flags->find("resolveToken");
	if (token == flags->end() || !token->is_string())
		return false;
	out.resolveToken = token->get<std::string>();
	return true;
}

// The operation name and $flags in this text must match the "FetchFlags" and the "flags" key that
// fetch_flags passes along with it.
const std::string &qarn_flags_client::fetch_flags_document()
{
	static const std::string document = "\n"
					    "    query FetchFlags($flags: [String!]!) {\n"
					    "      flags(flags: $flags, properties: {}) {\n"
					    "        flags {\n"
					    "          name\n"
					    "          properties\n"
					    "        }\n"
					    "        resolveToken\n"
					    "      }\n"
					    "    }\n"
					    "  ";
	return document;
}

const std::string &qarn_flags_client::report_applied_flags_document()
{
	static const std::string document =
		"\n"
		"  mutation ReportAppliedFlags($currentClientTime: DateTime!, $events: [FlagApplyEventInput!]!, "
		"$resolveToken: String!) {\n"
		"    applyFlags(currentClientTime: $currentClientTime, events: $events, resolveToken: $resolveToken)\n"
		"  }\n";
	return document;
}

std::optional<std::string> qarn_flags_client::user_agent_header(const user_info &info)
{
	// nlohmann's object keeps its members sorted by name.
	const nlohmann::json value = {{"platform", info.platform},   {"platformVersion", info.platformVersion},
				      {"account", info.account},     {"soundZone", info.soundZone},
				      {"device", info.device}};
	// Building the JSON value does not check the encoding; dump() does, and throws on invalid
	// UTF-8.
	try {
		return value.dump();
	} catch (const nlohmann::json::exception &) {
		return std::nullopt;
	}
}

request_ptr qarn_flags_client::create_request()
{
	if (context().session == nullptr)
		return nullptr;
	return std::make_shared<qarn_request_tesselmark_api>(context().session->get_config(), "/v2");
}

void qarn_flags_client::fetch_flags(qarn_promise *promise, const std::vector<std::string> &flags, user_info info,
				    on_flags on_success, graphql_on_error on_error, qarn_ffl ffl)
{
	const std::optional<std::string> user_agent = user_agent_header(info);
	if (!user_agent) {
		ret_t refused = QARN_RET(FAIL_PARAM, "The user context of fetch_flags is not UTF-8");
		auto *step = new qarn_promise_child(promise, ffl);
		// on_error runs first, and what it returns becomes the step's result.
		step->resolve(on_error(step, std::move(refused)));
		return;
	}
	qarn_graphql_operation_options options;
	options.headers.emplace("x-user-agent", *user_agent);
	// on_error is copied because it is needed again below, where it is moved into
	// perform_graphql_operation for the other failures.
	graphql_on_data read = [on_success = std::move(on_success), on_error](qarn_promise *step,
									       nlohmann::json data) -> ret_t {
		qarn_flag_response response;
		if (!decode_flag_response(data, response)) {
			// on_error gets a copy and its return value is dropped, so the step ends with
			// FAIL_BAD_DATA whatever the callback answers.
			ret_t failed = QARN_RET(FAIL_BAD_DATA, "Unable to deserialize response in fetch_flags");
			(void)on_error(step, failed);
			return failed;
		}
		on_success(std::move(response));
		return {};
	};
	perform_graphql_operation(promise, fetch_flags_document(), "FetchFlags", {{"flags", flags}}, options,
				  std::move(read), std::move(on_error), ffl);
}

void qarn_flags_client::report_applied_flags(qarn_promise *promise, const std::vector<qarn_applied_flag> &applied,
					     const std::string &resolve_token, on_reported on_success,
					     graphql_on_error on_error, qarn_ffl ffl)
{
	// Starting from an explicit array makes an empty list go out as [] and not as null, which the
	// mutation's non-null $events would refuse.
	nlohmann::json events = nlohmann::json::array();
	for (const qarn_applied_flag &entry : applied)
		events.push_back({{"applyTime", time_json(entry.applyTime)}, {"flag", entry.flag}});
	// The client time is read while the variables are built, whereas each applyTime was set
	// earlier by the caller.
	nlohmann::json variables = {{"currentClientTime", time_json(qarn_now())},
				    {"events", std::move(events)},
				    {"resolveToken", resolve_token}};
	qarn_graphql_operation_options options;
	graphql_on_data accepted = [on_success = std::move(on_success)](qarn_promise *, nlohmann::json) -> ret_t {
		on_success();
		return {};
	};
	perform_graphql_operation(promise, report_applied_flags_document(), "ReportAppliedFlags", std::move(variables),
				  options, std::move(accepted), std::move(on_error), ffl);
}

} // namespace qarn
