#pragma once

// A private directory for targets whose unit reads its input from a file,
// made once per process and removed at its end.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_update_client {

inline const std::string &scratch_dir()
{
	struct owned {
		std::string path;
		owned()
		{
			std::string pattern = (std::filesystem::temp_directory_path() / "vorn_fuzz_XXXXXX").string();
			if (mkdtemp(pattern.data()) == nullptr)
				std::abort();
			path = pattern;
		}
		~owned()
		{
			std::error_code ignored;
			std::filesystem::remove_all(path, ignored);
		}
	};
	static const owned dir;
	return dir.path;
}

} // namespace fuzz_update_client
