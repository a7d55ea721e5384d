// The head of a cache resource file as a crash or a foreign file may leave
// it: any bytes are refused or read into a header whose texts end inside
// their fields, and a header that passes the checks reads its whole map.

#include "fuzz/fuzz_target.h"
#include "qarn/diskcache/resource_file.h"
#include "qarn/diskcache/resource_header.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fuzz_cache_resource_header {

const std::string &scratch_file()
{
	struct owned {
		std::string dir;
		std::string path;
		owned()
		{
			dir = (std::filesystem::temp_directory_path() / "cache_resource_header_XXXXXX").string();
			if (::mkdtemp(dir.data()) == nullptr)
				std::abort();
			path = dir + "/resource.sp";
		}
		~owned() { std::filesystem::remove_all(dir); }
	};
	static const owned file;
	return file.path;
}

bool terminated(const char *field, size_t size)
{
	return std::memchr(field, '\0', size) != nullptr;
}

} // namespace fuzz_cache_resource_header

FUZZ_TARGET(cache_resource_header)
{
	using namespace fuzz_cache_resource_header;
	const std::string &path = scratch_file();
	std::ofstream(path, std::ios::binary | std::ios::trunc)
		.write(data.data(), static_cast<std::streamsize>(data.size()));
	qarn::resource_file file;
	if (file.open(path, qarn::qarn_file_mode::READ))
		return;
	qarn::resource_header header;
	if (!qarn::read_header(file, header)) {
		FUZZ_CHECK(terminated(header.cache_key, sizeof(header.cache_key)));
		FUZZ_CHECK(terminated(header.track_id, sizeof(header.track_id)));
		FUZZ_CHECK(terminated(header.item_id, sizeof(header.item_id)));
		qarn::compare_headers(qarn::log_severity::DEBUG, header, qarn::resource_header{}, path);
		if (!qarn::is_valid(header) && !qarn::check_map_size(header)) {
			std::vector<uint8_t> map;
			if (!qarn::read_map(file, header, map))
				FUZZ_CHECK(map.size() == static_cast<size_t>(header.map_size));
		}
	}
	(void)file.close();
}
