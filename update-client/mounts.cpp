#include "mounts.h"

#include "command.h"
#include "files.h"
#include "fixed.h"
#include "log.h"
#include "system_info.h"

#include <sstream>
#include <vector>

namespace vorn {
namespace {

struct mount_entry {
	std::string device;
	std::string mount_point;
	std::string options;
};

bool is_octal(char c)
{
	return c >= '0' && c <= '7';
}

// The kernel writes blanks and a few other characters of a field as "\ooo".
std::string unescape(const std::string &field)
{
	std::string text;
	for (size_t i = 0; i < field.size(); ++i) {
		if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
		    is_octal(field[i + 3])) {
			text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
			i += 3;
			continue;
		}
		text += field[i];
	}
	return text;
}

bool read_mount_table(std::vector<mount_entry> &entries)
{
	std::string text, error;
	if (!read_file(paths().mounts_file, text, error)) {
		vlog("cannot open /proc/mounts  %s", error.c_str());
		return false;
	}
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream fields(line);
		mount_entry entry;
		std::string type;
		if (!(fields >> entry.device >> entry.mount_point >> type >> entry.options))
			continue;
		entry.device = unescape(entry.device);
		entry.mount_point = unescape(entry.mount_point);
		entries.push_back(std::move(entry));
	}
	return true;
}

bool has_option(const std::string &options, std::string_view wanted)
{
	size_t start = 0;
	while (start <= options.size()) {
		size_t end = options.find(',', start);
		if (end == std::string::npos)
			end = options.size();
		if (std::string_view(options).substr(start, end - start) == wanted)
			return true;
		start = end + 1;
	}
	return false;
}

} // namespace

bool mountPartition(const std::string &device, const std::string &mount_point)
{
	std::string error;
	if (!make_directories(mount_point, error)) {
		vlog("cannot create mount point %s", mount_point.c_str());
		return false;
	}
	// Mounting writes to a file system; a simulation fills the bare
	// directory instead.
	if (systemSkipInSimulation("mount"))
		return true;
	if (!shellRunCommandEx(paths().mount, "", {device, mount_point}).success) {
		vlog("cannot mount partition %s on %s", device.c_str(), mount_point.c_str());
		return false;
	}
	return true;
}

bool unmountPartition(const std::string &device_or_mount_point)
{
	if (isPartitionMounted(device_or_mount_point))
		shellRunCommandEx(paths().umount, "", {device_or_mount_point});
	return true;
}

bool isPartitionMounted(const std::string &device_or_mount_point)
{
	std::vector<mount_entry> entries;
	if (!read_mount_table(entries))
		return false;
	for (const mount_entry &entry : entries)
		if (entry.device == device_or_mount_point || entry.mount_point == device_or_mount_point)
			return true;
	return false;
}

bool isMountPointRW(const std::string &mount_point)
{
	std::vector<mount_entry> entries;
	if (!read_mount_table(entries))
		return false;
	for (const mount_entry &entry : entries)
		if (entry.mount_point == mount_point && has_option(entry.options, "rw"))
			return true;
	return false;
}

} // namespace vorn
