#include "flash.h"

#include "command.h"
#include "digest.h"
#include "fixed.h"
#include "log.h"
#include "system_info.h"

namespace vorn {

bool flashCopyImage(const std::string &image, const std::string &sha256, const std::string &device, int block_size)
{
	if (systemSkipInSimulation("flash write"))
		return true;
	const int64_t size = getFileSize(image);
	if (size <= 0)
		return false;
	if (sha256SumSize(device, size) == sha256) {
		vlog("Partition %s already contains image %s\n", device.c_str(), image.c_str());
		return true;
	}
	command_options options;
	options.timeout_secs = limits().long_tool_secs;
	if (!shellRunCommandEx(paths().flash_erase, "", {device, "0", "0"}, options).success) {
		vlog("Cannot erase flash partition %s\n", device.c_str());
		return false;
	}
	if (!shellRunCommandEx(paths().dd, "",
			       {"if=" + image, "of=" + device, "bs=" + std::to_string(block_size), "conv=notrunc"}, options)
		     .success) {
		vlog("Cannot copy %s to flash partition %s\n", image.c_str(), device.c_str());
		return false;
	}
	return true;
}

} // namespace vorn
