// The U-Boot environment: which root partition boots next, and whether an
// upgrade waits to be confirmed.
#pragma once

#include <map>
#include <string>

namespace vorn {

using bootenvVars = std::map<std::string, std::string>;

// The variable's value, or empty text.
std::string bootenvGet(const std::string &name);
// Writes all entries in one run of the environment tool.
bool bootenvSet(const bootenvVars &vars);
// Marks the inactive root partition for the next boot.
bool bootenvSetUpgrade();
// Confirms a pending upgrade.
bool bootenvClearUpgrade();
// Copies an environment image to 544 KiB of the device.
bool bootenvCopyImage(const std::string &device, const std::string &image);

} // namespace vorn
