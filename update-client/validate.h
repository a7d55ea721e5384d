// The checks an unpacked package must pass before anything is written.
#pragma once

#include "config.h"
#include "header.h"

#include <string>
#include <vector>

namespace vorn {

// 0, or the exit code of the first failing check.
int validateUpdate(const Config &config, const Header &header);

bool validateMachine(const std::vector<std::string> &machines);
// False when the version runs already.
bool validateRootVersion(const std::string &version);
// False when the version's base name is not part of the running version.
bool validateRootName(const std::string &version);
// False when the version's date is not later than the running one's.
bool validateRootDate(const std::string &version);

} // namespace vorn
