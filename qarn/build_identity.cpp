#include "qarn/build_identity.h"

#include "build_revision.h"

namespace qarn {

const char *const BUILD_PLATFORM_NAME = "omdal";
const char *const BUILD_NUMBER = "215040";
const char *const BUILD_VERSION = "307.0";
const char *const BUILD_SOURCE_REVISION = VANTREL_SOURCE_REVISION;

} // namespace qarn
