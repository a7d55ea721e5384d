#pragma once

// The file that points a vantrel-host player at the loopback back end
// (VANTREL_DEVELOPMENT_BACKEND): the services' hosts, the back end's CA,
// the connectivity service and the start settings, owner-only as the player
// asks.

#include "tests/support/backend.h"
#include "tests/vantrelapi/host_program.h"

#include "util/nlohmann_json.h"

#include <string>

namespace qarn::test {

// settings: more start settings beside the sanitized player's memory limits.
inline std::string write_development_file(const backend &peer, const host_dir &dir,
					  const nlohmann::json &settings = nlohmann::json::object())
{
	nlohmann::json start{{"memory_limit_mb", 4096}, {"memory_hard_limit_mb", 8192}};
	start.update(settings);
	const std::string path = dir.file("backend.json");
	write_development_file(peer, path, start);
	return path;
}

} // namespace qarn::test
