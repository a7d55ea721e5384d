// The disk layout of the melvok product line: the boot area copied from the
// rescue system's own disk, then two root file systems, an application and a
// data partition.
#pragma once

#include <string>

namespace vorn {

bool diskMelvokCreate(const std::string &source, const std::string &target, int root_kib);
bool diskMelvokFormat(const std::string &target);

} // namespace vorn
