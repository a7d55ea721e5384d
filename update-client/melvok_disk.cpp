#include "melvok_disk.h"

#include "command.h"
#include "fixed.h"
#include "log.h"
#include "sdcard.h"
#include "system_info.h"

#include <cstdint>
#include <unistd.h>

namespace vorn {
namespace {

// Layout in 512-byte sectors.
constexpr int32_t boot_area_sectors = 203160;
constexpr int32_t root_start = 204800;
constexpr int32_t alignment = 2048;
constexpr int32_t application_last = 1047576;
constexpr int32_t data_offset = 1048576;

std::string text(int32_t n)
{
	return std::to_string(n);
}

} // namespace

bool diskMelvokCreate(const std::string &source, const std::string &target, int root_kib)
{
	if (systemSkipInSimulation("partitioning"))
		return true;
	const int32_t r = (2 * root_kib + alignment - 1) / alignment * alignment;
	const int32_t extended = root_start + 2 * r;
	const int32_t application = extended + alignment;

	vlog("Erasing disk ...");
	if (!shellRunCommandEx(paths().dd, "",
			       {"if=" + paths().dev_zero, "of=" + target, "bs=512", "count=1", "conv=notrunc"},
			       long_running())
		     .success) {
		vlog("cannot erase disk");
		return false;
	}
	vlog("Flashing bootloader to the disk...");
	if (!shellRunCommandEx(paths().dd, "",
			       {"if=" + source, "bs=512", "count=" + text(boot_area_sectors), "of=" + target,
				"conv=notrunc"},
			       long_running())
		     .success) {
		vlog("cannot flash bootloader");
		return false;
	}
	if (!shellRunCommandEx(paths().parted, "", {"-s", target, "rm", "2"}, long_running()).success) {
		vlog("error removing copied root partition");
		return false;
	}

	vlog("Creating partition table ...");
	// parted's script mode with the commands as arguments: nothing is
	// written to a shared file, and no question can swallow a command.
	const std::vector<std::string> args = {
		"-s", target, "unit", "s",
		"mkpart", "primary", "ext4", text(root_start), text(root_start + r - 1),
		"mkpart", "primary", "ext4", text(root_start + r), text(extended - 1),
		"mkpart", "extended", text(extended), "100%",
		"mkpart", "logical", "ext4", text(application), text(application + application_last),
		"mkpart", "logical", "ext4", text(application + data_offset), "100%",
	};
	vlog("Executing parted script file ...");
	if (!shellRunCommandEx(paths().parted, "", args, long_running()).success) {
		vlog("cannot create partition table, script:\n %s", format_args(args).c_str());
		return false;
	}
	sleep(1);
	vlog("partition table created");
	return true;
}

bool diskMelvokFormat(const std::string &target)
{
	if (systemSkipInSimulation("formatting"))
		return true;
	vlog("Formating rootfs partitions...");
	if (!sdcardFormatRootPrimary(target) || !sdcardFormatRootSecondary(target))
		return false;
	vlog("Formatting application partition...");
	const std::string application = sdcardPartition(target, 5);
	if (!format_ext4(application)) {
		vlog("cannot format application partition %s", application.c_str());
		return false;
	}
	vlog("Formatting data partition...");
	const std::string data = sdcardPartition(target, 6);
	if (!format_ext4(data)) {
		vlog("cannot format data partition %s", data.c_str());
		return false;
	}
	shellRunCommandEx(paths().sync, "", {});
	vlog("Partitions formatted");
	return true;
}

} // namespace vorn
