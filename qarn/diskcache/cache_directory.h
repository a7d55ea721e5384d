#pragma once

#include "util/ret_value.h"

#include <string>
#include <string_view>

namespace qarn {

class qarn_config;

// The cache directory as configured: diskcache_dir, with "_" and the profile
// appended when one is set. Both settings are taken only from the levels the
// device sets itself (built-in, file, argument, runtime), never from levels
// the back end fills, and must name a place inside the intended tree: a
// value that fails check_cache_directory or check_profile is refused with
// an ERROR record and the built-in value stands instead.
std::string configured_cache_directory(const qarn_config &config);

// An absolute path, or one relative to the working directory; no ".."
// component. FAIL_PARAM otherwise.
ret_t check_cache_directory(std::string_view directory);
// Letters, digits and "-_." only, without "..". FAIL_PARAM otherwise.
ret_t check_profile(std::string_view profile);

// The directory itself when absolute, else below the working directory.
std::string absolute_cache_directory(const std::string &directory);

} // namespace qarn
