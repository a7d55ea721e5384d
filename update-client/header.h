// The package header: what the package holds and for whom.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorn {

struct Image {
	std::string Target;
	std::string Version;
	std::string Filename;
	std::string Sha256;
};

struct Header {
	std::string Version;
	std::vector<std::string> Machines;
	std::vector<std::string> TargetImages;
	std::string Description;
	std::vector<Image> Images;
};

// Reads "header" of the unpacked package in the work directory; none when it
// is missing, unreadable or of another header version.
std::optional<Header> headerParse(const std::string &work_dir);

} // namespace vorn
