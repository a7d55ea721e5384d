#include "http_cache.h"

#include "files.h"
#include "log.h"

#include <vector>

namespace vorn {

HttpCache NewHttpCache(const std::string &file_name)
{
	return HttpCache(file_name);
}

bool HttpCache::Load()
{
	std::string text, error;
	if (read_file(fileName, text, error)) {
		std::vector<std::string> lines;
		size_t start = 0;
		for (;;) {
			const size_t end = text.find('\n', start);
			lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
			if (end == std::string::npos)
				break;
			start = end + 1;
		}
		for (size_t i = 0; i + 1 < lines.size(); i += 2)
			SetETag(lines[i], lines[i + 1]);
	}
	changed = false;
	return true;
}

std::string HttpCache::GetETag(const std::string &url) const
{
	const auto it = entries.find(url);
	if (it == entries.end())
		return {};
	vlog("HTTP Cache URL %s, ETag %s found\n", url.c_str(), it->second.c_str());
	return it->second;
}

void HttpCache::SetETag(const std::string &url, const std::string &tag)
{
	// A line feed in either half would break the line pairs of the file.
	if (url.empty() || tag.empty() || url.find('\n') != std::string::npos || tag.find('\n') != std::string::npos)
		return;
	vlog("HTTP Cache URL %s, ETag %s added\n", url.c_str(), tag.c_str());
	entries[url] = tag;
	changed = true;
}

bool HttpCache::Save()
{
	if (!changed)
		return true;
	std::string text;
	for (const auto &[url, tag] : entries)
		text += url + "\n" + tag + "\n";
	std::string error;
	if (!write_file(fileName, text, 0644, error)) {
		vlog("%s", error.c_str());
		return false;
	}
	changed = false;
	return true;
}

} // namespace vorn
