// Mounting and the questions the client asks the kernel's mount table.
#pragma once

#include <string>

namespace vorn {

// Creates the mount point and mounts the device there.
bool mountPartition(const std::string &device, const std::string &mount_point);

// Unmounts the device or mount point when the mount table lists it; a busy
// mount is left as it is. Always true.
bool unmountPartition(const std::string &device_or_mount_point);

// Whether a mount of the table has this device or this mount point (whole
// fields: partition 1 of a card is not partition 10).
bool isPartitionMounted(const std::string &device_or_mount_point);

// Whether the mount table lists a read-write mount on this directory.
bool isMountPointRW(const std::string &mount_point);

} // namespace vorn
