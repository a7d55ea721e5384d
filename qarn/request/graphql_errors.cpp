#include "qarn/request/graphql_errors.h"

#include "qarn/log/json_log.h"
#include "util/json.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <string_view>

namespace qarn {
namespace {

struct graphql_code_row {
	std::string_view code;
	ret_code_t ret_code;
	const char *format;
	int32_t line;
};

// Tried in order; codes compare exactly (case included).
constexpr graphql_code_row graphql_code_rows[] = {
	{"RATE_LIMITED", FAIL_RATE_LIMIT, "You are rate limited: %s", __LINE__},
	{"BAD_USER_INPUT", FAIL_BAD_DATA, "Bad user input: '%s'", __LINE__},
	{"UNAUTHORIZED", FAIL_ACCESS_DENIED, "Unauthorized: %s", __LINE__},
	{"FORBIDDEN", FAIL_ACCESS_DENIED, "Forbidden: %s", __LINE__},
	{"NOT_FOUND", FAIL_NOT_FOUND, "Not found: %s", __LINE__},
	{"UNAVAILABLE", FAIL_UNAVAILABLE, "Unavailable: %s", __LINE__},
	{"INTERNAL_SERVER_ERROR", T_FAIL_SERVER_ERROR, "Internal server error: %s", __LINE__},
};

constexpr const char *graphql_errors_func = "ret_t_from_graphql_errors";

ret_t graphql_error_to_ret(const qarn_graphql_error &error)
{
	for (const graphql_code_row &row : graphql_code_rows)
		if (row.code == error.code)
			return qarn_make_ret(row.ret_code, qarn_ffl{__FILE__, graphql_errors_func, row.line, nullptr},
					     fmt::sprintf(row.format, error.message));
	return qarn_make_ret(FAIL, qarn_ffl{__FILE__, graphql_errors_func, __LINE__, nullptr},
			     fmt::sprintf("Error code: %s message: '%s'", error.code, error.message));
}

} // namespace

std::string_view graphql_error_code_label(std::string_view code) noexcept
{
	if (code.empty())
		return {};
	for (const graphql_code_row &row : graphql_code_rows)
		if (row.code == code)
			return row.code;
	return "other";
}

std::vector<qarn_graphql_error> parse_graphql_errors(json_object *reply)
{
	std::vector<qarn_graphql_error> out;
	json_object *errors = json_get_object(reply, "errors");
	if (errors == nullptr)
		return out;
	if (!json_is_array(errors)) {
		out.push_back({{}, truncate_for_log(json_get_string(reply, "errors"))});
		return out;
	}
	const size_t count = json_object_array_length(errors);
	for (size_t i = 0; i < count && out.size() < GRAPHQL_ERRORS_MAX; ++i) {
		json_object *element = json_object_array_get_idx(errors, i);
		qarn_graphql_error error{truncate_for_log(json_get_string(json_get_object(element, "extensions"), "code")),
					 truncate_for_log(json_get_string(element, "message"))};
		if (!error.code.empty() || !error.message.empty())
			out.push_back(std::move(error));
	}
	return out;
}

ret_t ret_t_from_graphql_error_list(const std::vector<qarn_graphql_error> &errors)
{
	ret_t result;
	for (const qarn_graphql_error &error : errors)
		result = ret_chain_move(std::move(result), graphql_error_to_ret(error));
	return result;
}

ret_t ret_t_from_graphql_errors(json_object *reply)
{
	return ret_t_from_graphql_error_list(parse_graphql_errors(reply));
}

} // namespace qarn
