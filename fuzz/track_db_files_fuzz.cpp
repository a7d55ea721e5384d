// The track database opened from any pair of files: the input's first two
// bytes give the length of the database file's body (its top bit set: the
// database file is of the previous version, upgraded at the open), the rest
// is the index file's body, each behind a valid header. The open never fails
// on damage, and after the integrity check every entry that names a full
// record finds its own.

#include "fuzz/fuzz_target.h"
#include "qarn/track_db/track_db_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fuzz_track_db_files {

const std::string &scratch_dir()
{
	struct owned {
		std::string path;
		owned()
		{
			path = (std::filesystem::temp_directory_path() / "track_db_files_XXXXXX").string();
			if (::mkdtemp(path.data()) == nullptr)
				std::abort();
		}
		~owned() { std::filesystem::remove_all(path); }
	};
	static const owned dir;
	return dir.path;
}

void write_file(const std::string &path, const char *header, std::string_view body)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(header, 8);
	out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

bool every_record_loads(qarn::qarn_track_db_files &files)
{
	for (qarn::qarn_track &entry : files.entries()) {
		if (entry.disk_offset == 0)
			continue;
		qarn::qarn_track_full full;
		if (files.load_track_full(&entry, full))
			return false;
	}
	return true;
}

} // namespace fuzz_track_db_files

FUZZ_TARGET(track_db_files)
{
	using namespace fuzz_track_db_files;
	if (data.size() < 2)
		return;
	const size_t length = static_cast<uint8_t>(data[0]) | static_cast<size_t>(static_cast<uint8_t>(data[1])) << 8;
	const bool previous_version = (length & 0x8000) != 0;
	const size_t split = std::min<size_t>(data.size() - 2, length & 0x7fff);
	const std::string_view bodies = data.substr(2);
	const qarn::track_db_paths paths = qarn::track_db_paths::in_directory(scratch_dir());
	write_file(paths.db, previous_version ? "TKDB\x21\0\0\0" : "TKDB\x22\0\0\0", bodies.substr(0, split));
	write_file(paths.index, "TKIX\x1e\0\0\0", bodies.substr(split));

	qarn::qarn_track_db_files files(paths, {});
	FUZZ_CHECK(!files.open());
	if (!every_record_loads(files)) {
		FUZZ_CHECK(files.is_corrupt());
		(void)files.check_integrity();
		FUZZ_CHECK(every_record_loads(files));
	}
	(void)files.shutdown();
}
