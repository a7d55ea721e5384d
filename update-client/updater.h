// Installing a validated package onto the device's storage.
#pragma once

#include "config.h"
#include "header.h"

namespace vorn {

// Runs the package's install scripts and hands each image to its handler:
// 0, or exit code 16, 17, 19 or 21.
int updateSystem(const Config &config, const Header &header);

} // namespace vorn
