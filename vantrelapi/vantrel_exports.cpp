// The version texts the host reads through the exported data symbols.

#include "qarn/build_identity.h"
#include "vantrelapi/vantrel.h"

#include <string>

namespace {

const std::string &release_text()
{
	static const std::string text = std::string(qarn::BUILD_NUMBER) + "-" + qarn::BUILD_VERSION;
	return text;
}

} // namespace

extern "C" {
const char *const VANTREL_VERSION = release_text().c_str();
const char *const VANTREL_BUILD = qarn::BUILD_NUMBER;
const char *const VANTREL_REV = qarn::BUILD_SOURCE_REVISION;
const char *const VANTREL_PLATFORM_NAME = qarn::BUILD_PLATFORM_NAME;
}
