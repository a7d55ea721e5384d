/*
 * Defines the build's fixed identity texts and accepts a version as a release name only when it is
 * two runs of digits around one dot.
 */
#include "qarn/build_identity.h"

#include "build_revision.h"

namespace qarn {

const char *const BUILD_PLATFORM_NAME = "omdal";
const char *const BUILD_NUMBER = "215040";
const char *const BUILD_VERSION = "307.0";
const char *const BUILD_SOURCE_REVISION = VANTREL_SOURCE_REVISION;

} // namespace qarn

namespace qarn {

std::string qarn_release_name_from_version(const std::string &version)
{
	const auto digits = [&version](size_t from) {
		size_t end = from;
		while (end < version.size() && version[end] >= '0' && version[end] <= '9')
			++end;
		return end;
	};
	const size_t dot = digits(0);
	if (dot == 0 || dot >= version.size() || version[dot] != '.')
		return "dev_build";
	// For "307.0" dot is 3 and end is 5, the full length; "307.0.1" also stops at 5 and is
	// refused.
	const size_t end = digits(dot + 1);
	if (end == dot + 1 || end != version.size())
		return "dev_build";
	return version;
}

} // namespace qarn
