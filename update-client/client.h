// The update client's control flow: one local package, or polls of the
// update servers until one offers a package that installs.
#pragma once

#include "config.h"
#include "http_cache.h"

#include <string>

namespace vorn {

// One poll over all update URLs; an exit code.
int clientMainLoop(const Config &config, HttpCache &cache);

int clientInstallRemoteUpdate(const Config &config, const std::string &url, HttpCache &cache);

int clientInstallLocalUpdate(const Config &config, const std::string &path);

// Installs the package unpacked in the work directory and, when that
// succeeds, makes its root file system the boot target.
int clientInstallUpdate(const Config &config, bool local_file);

// Removes the work directory and everything below it.
void cleanAll(const Config &config);

// The whole program: arguments as main gets them; the exit code.
int clientRun(int argc, char **argv);

} // namespace vorn
