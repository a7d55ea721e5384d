// The process exit codes: the one table for the whole client.
#pragma once

namespace vorn {

inline constexpr int EXIT_OK = 0;                 // an update was installed; also after -u and -h
inline constexpr int EXIT_START_REFUSED = 1;      // not this machine, remount failed, no device information
inline constexpr int EXIT_USAGE = 2;              // command line or configuration unusable
inline constexpr int EXIT_NO_URL = 4;             // the update-server lists gave no URL
inline constexpr int EXIT_UNPACK = 5;             // the package archive could not be unpacked
inline constexpr int EXIT_NO_HEADER = 6;          // header missing, unreadable or of another version
inline constexpr int EXIT_NOTHING_DOWNLOADED = 7; // no package from this server (304 included)
inline constexpr int EXIT_SAME_VERSION = 8;       // the offered root file system runs already
inline constexpr int EXIT_BAD_DIGEST = 9;         // an image's digest differs from the header
inline constexpr int EXIT_OTHER_MACHINE = 10;     // the header does not list this machine
inline constexpr int EXIT_NOT_FOR_DEVICE = 11;    // not for this device's image, or rescue without rootfs
inline constexpr int EXIT_BAD_SIGNATURE = 12;     // the header signature did not verify
inline constexpr int EXIT_IMAGE_NAME = 13;        // the root file system's name check failed
inline constexpr int EXIT_IMAGE_DATE = 14;        // the root file system's date check failed
inline constexpr int EXIT_NO_SD_CARD = 15;        // the SD card device does not exist
inline constexpr int EXIT_PARTITION = 16;         // writing the partition table failed
inline constexpr int EXIT_FORMAT = 17;            // formatting or the boot loader copy failed
inline constexpr int EXIT_UNMOUNT = 19;           // the mount table could not be read for unmounting
inline constexpr int EXIT_NO_SPACE = 20;          // not enough space on the data partition
inline constexpr int EXIT_INSTALL = 21;           // an install script or a target handler failed

} // namespace vorn
