#pragma once

// The arguments of a command read from web parameters: each declared
// argument from the first parameter of its name, converted by its kind.

#include "qarn/cmd.h"
#include "qarn/webserver/request_context.h"

#include <optional>
#include <string_view>

namespace qarn {

// A whole decimal number in the int32 range, with optional sign and
// surrounding white space.
std::optional<int32_t> parse_strict_int32(std::string_view text);

// FAIL_NOT_FOUND for a missing required argument, FAIL_PARAM for an integer
// that does not parse; out then holds the arguments before it.
[[nodiscard]] ret_t build_cmd_args(const qarn_cmd_def &def, const std::vector<web_param> &params, qarn_cmd_args &out);

} // namespace qarn
