// The SD card (or eMMC) that holds the system: a boot loader area, a boot
// partition, two root file systems used in turn and a data partition.
#pragma once

#include <string>

namespace vorn {

// False only when the device path does not exist.
bool sdcardCheck(const std::string &device);

// Partition number of the device: the path followed by the number, with a
// "p" between them for MMC devices.
std::string sdcardPartition(const std::string &device, int number);

// Writes the partition table for root partitions of root_kib each and clears
// the boot loader area.
bool sdcardCreate(const std::string &device, int root_kib);
bool sdcardFormatRootPrimary(const std::string &device);
bool sdcardFormatRootSecondary(const std::string &device);
// Formats partitions 1 to 4.
bool sdcardFormat(const std::string &device);
bool sdcardCopyBootloader(const std::string &device, const std::string &source);

bool sdcardMountBoot(const std::string &device, const std::string &mount_point);
bool sdcardMountRootPrimary(const std::string &device, const std::string &mount_point);
bool sdcardMountRootSecondary(const std::string &device, const std::string &mount_point);
bool sdcardMountData(const std::string &device, const std::string &mount_point);
bool sdcardUnMountRootPrimary(const std::string &device);
bool sdcardUnMountRootSecondary(const std::string &device);
// Unmounts every mounted partition of the device; false only when the mount
// table cannot be read.
bool sdcardUnMountAll(const std::string &device);

// Runs mkfs.ext4 with one inode per 4096 bytes on the partition.
bool format_ext4(const std::string &partition);

} // namespace vorn
