// Track records as the track database and the disk cache find them on disk:
// each record either refuses its bytes or reads a value that writes back and
// reads again as itself.

#include "fuzz/fuzz_target.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/resource_value.h"
#include "qarn/track/track_id.h"
#include "util/base_file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fuzz_track_records {

// A scratch file for this process, removed at its end.
const std::string &scratch_path()
{
	struct owned {
		std::string path;
		owned()
		{
			path = (std::filesystem::temp_directory_path() / "track_records_XXXXXX").string();
			const int fd = ::mkstemp(path.data());
			if (fd < 0)
				std::abort();
			::close(fd);
		}
		~owned() { ::unlink(path.c_str()); }
	};
	static const owned file;
	return file.path;
}

bool write_bytes(std::string_view bytes)
{
	std::ofstream out(scratch_path(), std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	return static_cast<bool>(out);
}

// Reads the record from the scratch file; true when it read.
template <typename Record>
bool read_record(Record &record)
{
	qarn::qarn_base_file file;
	if (file.open(scratch_path(), qarn::qarn_file_mode::READ))
		return false;
	const bool read = !record.unserialize(file);
	(void)file.close();
	return read;
}

template <typename Record>
bool write_record(const Record &record)
{
	qarn::qarn_base_file file;
	if (file.open(scratch_path(), qarn::qarn_file_mode::WRITE))
		return false;
	const bool written = !record.serialize(file);
	return !file.close() && written;
}

template <typename Record, typename Same>
void round_trip(std::string_view data, Same same)
{
	if (!write_bytes(data))
		return;
	Record record;
	if (!read_record(record))
		return;
	FUZZ_CHECK(write_record(record));
	Record again;
	FUZZ_CHECK(read_record(again));
	FUZZ_CHECK(same(record, again));
}

} // namespace fuzz_track_records

FUZZ_TARGET(track_records)
{
	using namespace fuzz_track_records;
	round_trip<qarn::qarn_track_id>(data, [](const auto &a, const auto &b) {
		return a == b && a.get_hash() == b.get_hash();
	});
	round_trip<qarn::qarn_track_full_resource_key>(data, [](const auto &a, const auto &b) { return a == b; });
	round_trip<qarn::qarn_track_full_resource_value>(data, [](const auto &a, const auto &b) {
		return a.part_size == b.part_size && a.total_parts == b.total_parts && a.get_hash() == b.get_hash();
	});
}
