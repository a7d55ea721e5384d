#include "qarn/webserver_pages/log_files.h"

#include <filesystem>
#include <system_error>

namespace qarn {

std::string find_log_file(const std::string &dir, const std::string &name)
{
	if (dir.empty() || name.empty())
		return {};
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
		// The link itself: a link in the folder may point anywhere.
		if (entry.path().filename().string() == name && std::filesystem::is_regular_file(entry.symlink_status(ec)))
			return entry.path().string();
	}
	return {};
}

} // namespace qarn
