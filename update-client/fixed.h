// The update client's fixed paths and limits, in one table, so that a test
// can point the whole program at a private tree.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

struct fixed_paths {
	// Files the client reads or writes.
	std::string config_file = "/etc/vorn-update-client.conf";
	std::string cache_file = "/tmp/vorn-update-cache.txt";
	std::string machine_file = "/etc/vorn-machine";
	std::string version_file = "/etc/vorn-version";
	std::string hostname_file = "/etc/hostname";
	std::string cmdline_file = "/proc/cmdline";
	std::string mounts_file = "/proc/mounts";
	std::string factory_info_file = "/tmp/factory_info/factory_info_json";
	std::string syslog_socket = "/dev/log";
	std::string led_dir = "/sys/class/leds";
	std::string client_certificate = "/mnt/shadow/client-certificate.pem";
	std::string ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
	std::string extlinux_template = "/etc/extlinux.conf.emmc";
	std::string extlinux_conf = "/boot/extlinux.conf";

	// Directories and mount points.
	std::string data_mount = "/mnt/data";
	std::string data_work_base = "/mnt/data/tmp";
	std::string volatile_base = "/tmp";
	std::string volatile_mount = "/var/volatile";
	std::string shadow_mount = "/mnt/shadow";

	// Devices.
	std::string dev_zero = "/dev/zero";
	std::string flash_bootloader = "/dev/mtd0";
	std::string flash_rescue = "/dev/mtd1";
	std::string shadow_block = "/dev/mtdblock2";
	std::string melvok_source_disk = "/dev/mmcblk0";

	// Programs, always started by these absolute paths.
	std::string fw_printenv = "/sbin/fw_printenv";
	std::string fw_setenv = "/sbin/fw_setenv";
	std::string dd = "/bin/dd";
	std::string tar = "/bin/tar";
	std::string mount = "/bin/mount";
	std::string umount = "/bin/umount";
	std::string sync = "/bin/sync";
	std::string mkfs_ext4 = "/sbin/mkfs.ext4";
	std::string mkfs_vfat = "/usr/sbin/mkfs.vfat";
	std::string flash_erase = "/usr/sbin/flash_erase";
	std::string parted = "/usr/sbin/parted";
	std::string sfdisk = "/usr/sbin/sfdisk";
	std::string spi_get_info = "/usr/bin/vorn-spi-get-info";
	std::string eeprom_read = "/usr/bin/melvok-eeprom-read-partition";
	std::string eeprom_write = "/usr/bin/melvok-eeprom-write-partition";
	std::string notify_script = "/usr/bin/vorn-update-notify.sh";
};

// Time limits, in seconds, so that a stalled server or tool cannot hold the
// client forever.
struct time_limits {
	int connect_secs = 30;
	// A transfer slower than one byte per second for this long is abandoned.
	int stall_secs = 120;
	// A JSON link reply is small: its whole exchange has this long.
	int link_reply_secs = 120;
	// Quick tools: environment tools, mount, sync, information tools.
	int tool_secs = 120;
	// Tools that may touch a whole partition: dd, tar, mkfs, flash_erase,
	// partitioning, and the package's install scripts.
	int long_tool_secs = 3600;
};

const fixed_paths &paths() noexcept;
const time_limits &limits() noexcept;

// Puts every absolute path of the table below root. For tests only: the
// shipped program never calls it.
void paths_set_root(std::string_view root);

// For tests that need short limits.
time_limits &limits_for_test() noexcept;

// Restores the built-in table.
void paths_reset() noexcept;

} // namespace vorn
