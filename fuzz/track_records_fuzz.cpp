// Track records as the track database and the disk cache find them on disk
// (the index and full records and the values inside them):
// each record either refuses its bytes or reads a value that writes back and
// reads again as itself.

#include "fuzz/fuzz_target.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/resource_value.h"
#include "qarn/track/track.h"
#include "qarn/track/track_full.h"
#include "qarn/track/track_id.h"
#include "util/base_file.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <type_traits>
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
	bool written;
	if constexpr (std::is_same_v<Record, qarn::qarn_track_full>)
		written = !record.serialize(file, true);
	else
		written = !record.serialize(file);
	return !file.close() && written;
}

bool same_index_record(const qarn::qarn_track &a, const qarn::qarn_track &b)
{
	return a.id == b.id && a.num_artists == b.num_artists &&
	       std::equal(std::begin(a.artist_hashes), std::end(a.artist_hashes), std::begin(b.artist_hashes)) &&
	       a.album_hash == b.album_hash && a.etag == b.etag && a.time_reserved == b.time_reserved &&
	       a.time_prefetched == b.time_prefetched && a.time_played == b.time_played &&
	       a.time_synced == b.time_synced && a.duration_ms == b.duration_ms && a.disk_offset == b.disk_offset &&
	       a.flags == b.flags && a.recognizability == b.recognizability &&
	       a.offline_size_kib == b.offline_size_kib;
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
	round_trip<qarn::qarn_track>(data, same_index_record);
	round_trip<qarn::qarn_track_full>(data, [](const auto &a, const auto &b) { return a == b; });
}
