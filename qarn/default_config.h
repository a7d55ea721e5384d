#pragma once

#include "util/json_ptr.h"

#include <string_view>

namespace qarn {

// The built-in configuration text: every setting a module reads, with its
// type and default value. It is also the catalogue that "set_runtime" checks.
std::string_view default_config_text() noexcept;

// The DEFAULT level: the built-in text with what only the build knows (the
// platform, the version identity) and one log filter per handler and log
// tag. A text that does not parse is a broken build and panics.
json_ptr make_default_level();

} // namespace qarn
