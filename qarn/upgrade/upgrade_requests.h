#pragma once

// The two exchanges of the upgrade check: the builds service's latest build
// of the platform, and the download of the build it links to. Both are
// made and read on the application loop.

#include "qarn/request/request.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qarn {

class qarn_config;

// GET <build host>/remote/<platform>/latest: the bearer token when one is
// held, the API version and the device's key, no gzip; the platform is
// percent-encoded into the path.
struct qarn_request_builds : qarn_request_qarn {
	qarn_request_builds(const qarn_config &config, const std::string &device_id, const char *path_format,
			    const std::string &platform);

	// Whether the request went out with the access token.
	bool was_signed() const;
};

// A build package, held whole in memory up to limit bytes: a larger body
// (announced or received) fails the download with FAIL_BAD_DATA. No
// credentials, no redirects.
struct upgrade_download : qarn_request {
	upgrade_download(std::string_view link, size_t limit);

	std::string body;
};

// Success when link is an https address of the same origin (host and port)
// as the build host's base URL; FAIL_PARAM otherwise.
[[nodiscard]] ret_t check_upgrade_link(const std::string &link, const std::string &build_host_url);

// Whether the offered build text ("<build>-<version>-<revision>") is newer
// than the running one: a higher build number, or the same one with a
// higher dotted version. Texts that do not read so are never newer.
bool is_newer_build(const std::string &offered, const std::string &running);

} // namespace qarn
