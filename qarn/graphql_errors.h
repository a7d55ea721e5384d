#pragma once

#include "util/ret_value.h"

struct json_object;

namespace qarn {

// The judgement of a GraphQL reply's "errors": success without errors,
// FAIL_RATE_LIMIT "You are rate limited: %s" for an error whose code is
// RATE_LIMITED, FAIL_REQUEST naming the message otherwise.
[[nodiscard]] ret_t ret_t_from_graphql_errors(json_object *reply);

} // namespace qarn
