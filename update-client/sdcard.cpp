#include "sdcard.h"

#include <cerrno>

#include <sys/stat.h>

namespace vorn {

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

} // namespace vorn
