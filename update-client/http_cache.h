// Entity tags of the packages already unpacked, per polled URL, kept in a
// text file of line pairs so that a restarted client keeps them.
#pragma once

#include <map>
#include <string>

namespace vorn {

class HttpCache {
public:
	explicit HttpCache(std::string file_name) : fileName(std::move(file_name)) {}

	// Fills the cache from its file; a missing file leaves it empty.
	bool Load();
	std::string GetETag(const std::string &url) const;
	void SetETag(const std::string &url, const std::string &tag);
	// Writes the file when something changed.
	bool Save();

private:
	bool changed = false;
	std::string fileName;
	std::map<std::string, std::string> entries;
};

HttpCache NewHttpCache(const std::string &file_name);

} // namespace vorn
