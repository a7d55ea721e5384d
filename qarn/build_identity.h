#pragma once

namespace qarn {

// Fixed when the library is built; the exported data symbols carry the same texts.
extern const char *const BUILD_PLATFORM_NAME;
extern const char *const BUILD_NUMBER;
extern const char *const BUILD_VERSION;
// The 40 lowercase hexadecimal digits of the source revision.
extern const char *const BUILD_SOURCE_REVISION;

} // namespace qarn
