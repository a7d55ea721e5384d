// The extlinux boot configuration of the melvok product line.
#pragma once

#include "config.h"

namespace vorn {

// Puts a fresh configuration onto the boot partition of SdCardDevice.
bool extlinuxCreate(const Config &config);
// Turns the running system's DEFAULT line to the other root file system.
bool extlinuxChangeBootPartition();

} // namespace vorn
