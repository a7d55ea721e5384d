#pragma once

namespace qarn {

// Fixed when the library is built; the exported data symbols carry the same texts.
extern const char *const BUILD_PLATFORM_NAME;
extern const char *const BUILD_NUMBER;
extern const char *const BUILD_VERSION;
// The 40 lowercase hexadecimal digits of the source revision.
extern const char *const BUILD_SOURCE_REVISION;

} // namespace qarn

#include <string>

namespace qarn {

// The version itself when it is digits, ".", digits; "dev_build" otherwise.
std::string qarn_release_name_from_version(const std::string &version);

} // namespace qarn
