// The U-Boot environment: which root partition boots next, and whether an
// upgrade waits to be confirmed.
#pragma once

namespace vorn {

// Marks the inactive root partition for the next boot.
bool bootenvSetUpgrade();
// Confirms a pending upgrade.
bool bootenvClearUpgrade();

} // namespace vorn
