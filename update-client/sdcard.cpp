#include "sdcard.h"

#include "command.h"
#include "files.h"
#include "fixed.h"
#include "log.h"
#include "mounts.h"
#include "system_info.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace {

// Layout in 512-byte sectors.
constexpr int32_t boot_start = 4096;
constexpr int32_t boot_size = 40960;
constexpr int32_t sdcard_root_start = 45056;
constexpr int32_t root_alignment_kib = 2048;

bool run_long(const std::string &program, const std::vector<std::string> &args)
{
	return shellRunCommandEx(program, "", args, long_running()).success;
}

bool format_root(const std::string &device, int number, const char *which)
{
	vlog("Formatting %s partition ...", which);
	const std::string partition = sdcardPartition(device, number);
	if (!format_ext4(partition)) {
		vlog("cannot format %s partition %s", which, partition.c_str());
		return false;
	}
	return true;
}

} // namespace

bool sdcardCheck(const std::string &device)
{
	struct stat st;
	return stat(device.c_str(), &st) == 0 || errno != ENOENT;
}

std::string sdcardPartition(const std::string &device, int number)
{
	const bool mmc = device.find("mmcblk") != std::string::npos;
	return device + (mmc ? "p" : "") + std::to_string(number);
}

bool format_ext4(const std::string &partition)
{
	if (systemSkipInSimulation("formatting"))
		return true;
	return run_long(paths().mkfs_ext4, {"-F", "-i", "4096", partition});
}

bool sdcardCreate(const std::string &device, int root_kib)
{
	if (systemSkipInSimulation("partitioning"))
		return true;
	vlog("Creating partition table ...");
	const int32_t rounded_kib = (root_kib + root_alignment_kib - 1) / root_alignment_kib * root_alignment_kib;
	const int32_t s = 2 * rounded_kib;
	const std::string input = std::to_string(boot_start) + "," + std::to_string(boot_size) + ",c,*\n" +
		std::to_string(sdcard_root_start) + "," + std::to_string(s) + ",83\n" +
		std::to_string(sdcard_root_start + s) + "," + std::to_string(s) + ",83\n" +
		std::to_string(sdcard_root_start + 2 * s) + ",,83\n";

	// The table goes to sfdisk on its standard input: no script file that
	// another user of the system could change in between.
	vlog("Executing sfdisk script file ...");
	command_options options = long_running();
	options.input = input;
	if (!shellRunCommandEx(paths().sfdisk, "", {device}, options).success) {
		vlog("cannot create partition table, script:\n %s", input.c_str());
		return false;
	}

	vlog("Cleaning U-Boot areas ...");
	if (!run_long(paths().dd, {"if=" + paths().dev_zero, "of=" + device, "seek=8", "bs=1024", "count=2040",
				   "conv=notrunc"})) {
		vlog("cannot clean U-Boot area");
		return false;
	}
	sleep(1);
	vlog("partition table created");
	return true;
}

bool sdcardFormatRootPrimary(const std::string &device)
{
	return format_root(device, 2, "primary");
}

bool sdcardFormatRootSecondary(const std::string &device)
{
	return format_root(device, 3, "secondary");
}

bool sdcardFormat(const std::string &device)
{
	if (systemSkipInSimulation("formatting"))
		return true;
	vlog("Formatting boot partition ...");
	const std::string boot = sdcardPartition(device, 1);
	if (!run_long(paths().mkfs_vfat, {boot, "-n", "BOOT", "-S", "512"})) {
		vlog("cannot format boot partition %s", boot.c_str());
		return false;
	}
	if (!sdcardFormatRootPrimary(device) || !sdcardFormatRootSecondary(device))
		return false;
	vlog("Formatting data partition ...");
	const std::string data = sdcardPartition(device, 4);
	if (!format_ext4(data)) {
		vlog("cannot format data partition %s", data.c_str());
		return false;
	}
	shellRunCommandEx(paths().sync, "", {});
	vlog("Partitions formatted");
	return true;
}

bool sdcardCopyBootloader(const std::string &device, const std::string &source)
{
	if (systemSkipInSimulation("boot loader copy"))
		return true;
	vlog("Copy boot from %s to %s...", source.c_str(), device.c_str());
	if (!run_long(paths().dd, {"if=" + source, "of=" + device, "seek=8", "bs=1024", "conv=notrunc"})) {
		vlog("cannot copy boot partition ");
		return false;
	}
	return true;
}

bool sdcardMountBoot(const std::string &device, const std::string &mount_point)
{
	return mountPartition(sdcardPartition(device, 1), mount_point);
}

bool sdcardMountRootPrimary(const std::string &device, const std::string &mount_point)
{
	return mountPartition(sdcardPartition(device, 2), mount_point);
}

bool sdcardMountRootSecondary(const std::string &device, const std::string &mount_point)
{
	return mountPartition(sdcardPartition(device, 3), mount_point);
}

bool sdcardMountData(const std::string &device, const std::string &mount_point)
{
	return mountPartition(sdcardPartition(device, 4), mount_point);
}

bool sdcardUnMountRootPrimary(const std::string &device)
{
	return unmountPartition(sdcardPartition(device, 2));
}

bool sdcardUnMountRootSecondary(const std::string &device)
{
	return unmountPartition(sdcardPartition(device, 3));
}

bool sdcardUnMountAll(const std::string &device)
{
	std::string table, error;
	if (!read_file(paths().mounts_file, table, error)) {
		vlog("cannot open /proc/mounts  %s", error.c_str());
		return false;
	}
	const std::filesystem::path path(device);
	const std::string stem = path.filename();
	std::vector<std::string> partitions;
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
		const std::string name = entry.path().filename();
		if (name.size() > stem.size() && name.starts_with(stem))
			partitions.push_back(entry.path().string());
	}
	std::sort(partitions.begin(), partitions.end());
	for (const std::string &partition : partitions)
		if (isPartitionMounted(partition))
			shellRunCommandEx(paths().umount, "", {partition});
	return true;
}

} // namespace vorn
