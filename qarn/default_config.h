#pragma once

#include <string_view>

namespace qarn {

// The built-in configuration text: every setting a module reads, with its
// type and default value. It is also the catalogue that "set_runtime" checks.
std::string_view default_config_text() noexcept;

} // namespace qarn
