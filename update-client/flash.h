// Raw flash partitions (boot loader, rescue system): erased, then written,
// unless they hold the image already.
#pragma once

#include <string>

namespace vorn {

bool flashCopyImage(const std::string &image, const std::string &sha256, const std::string &device, int block_size);

} // namespace vorn
