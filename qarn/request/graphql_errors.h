#pragma once

// The "errors" list of a GraphQL reply and its judgement as one result. The
// operation runner and the request layer (for replies of the API host) both
// judge replies here, so a code maps to the same result everywhere.

#include "util/ret_value.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct json_object;

namespace qarn {

// One element of "errors": its "extensions"."code" and its "message", each
// possibly empty.
struct qarn_graphql_error {
	std::string code;
	std::string message;
};

// A reply could carry any number of errors; past this many they are not
// read, so that a runaway list cannot build an unbounded result chain.
constexpr size_t GRAPHQL_ERRORS_MAX = 64;

// The errors in reply order, each text cut like a log text. Elements without
// code and message are skipped; an "errors" member that is neither an array
// nor null reads as one error whose message is its JSON text (the reply
// still says something failed).
std::vector<qarn_graphql_error> parse_graphql_errors(json_object *reply);

// Success for an empty list; otherwise one failure per error, the last of
// the list at the head and the first deepest in the cause chain.
ret_t ret_t_from_graphql_error_list(const std::vector<qarn_graphql_error> &errors);

ret_t ret_t_from_graphql_errors(json_object *reply);

// The metrics' label of an error's code: a code of the mapping table as it
// stands, none as the empty text, any other as "other", so that a back end
// cannot make series without bound or labels that are not UTF-8.
std::string_view graphql_error_code_label(std::string_view code) noexcept;

} // namespace qarn
