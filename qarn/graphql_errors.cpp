/*
 * Judges a reply by the first entry of its "errors" alone; later entries do not affect the result.
 */
#include "qarn/graphql_errors.h"

#include "util/json.h"

#include <json-c/json_object.h>

namespace qarn {

[[nodiscard]] ret_t ret_t_from_graphql_errors(json_object *reply)
{
	json_object *errors = json_get_object(reply, "errors");
	// A missing member, one that is not an array and an empty array all count as success.
	if (!json_is_array(errors) || json_object_array_length(errors) == 0)
		return {};
	json_object *first = json_object_array_get_idx(errors, 0);
	const std::string message = json_get_string(first, "message");
	json_object *extensions = json_get_object(first, "extensions");
	const std::string code = json_get_string(extensions, "code");
	if (code == "RATE_LIMITED")
		return QARN_RET(FAIL_RATE_LIMIT, "You are rate limited: %s", message);
	return QARN_RET(FAIL_REQUEST, "GraphQL error %s: %s", code, message);
}

} // namespace qarn
