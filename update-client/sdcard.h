// The SD card (or eMMC) that holds the system: presence, partition names.
#pragma once

#include <string>

namespace vorn {

// False only when the device path does not exist.
bool sdcardCheck(const std::string &device);

// Partition number of the device: the path followed by the number, with a
// "p" between them for MMC devices.
std::string sdcardPartition(const std::string &device, int number);

} // namespace vorn
