// The update client's control flow: one local package, or polls of the
// update servers until one offers a package that installs.
#pragma once

#include "config.h"
#include "header.h"
#include "http_cache.h"

#include <optional>
#include <string>

namespace vorn {

// One poll over all update URLs; an exit code.
int clientMainLoop(const Config &config, HttpCache &cache, std::optional<Header> &installed);

int clientInstallRemoteUpdate(const Config &config, const std::string &url, HttpCache &cache,
			      std::optional<Header> &installed);

int clientInstallLocalUpdate(const Config &config, const std::string &path, std::optional<Header> &installed);

// Installs the package unpacked in the work directory; on 0, installed holds
// its header.
int clientInstallUpdate(const Config &config, std::optional<Header> &installed);

// Removes the work directory and everything below it.
void cleanAll(const Config &config);

// The whole program: arguments as main gets them; the exit code.
int clientRun(int argc, char **argv);

} // namespace vorn
