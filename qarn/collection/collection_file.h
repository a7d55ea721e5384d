#pragma once

#include "qarn/track/track_id.h"
#include "util/ret_value.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// The track list of one collection on disk, in the cache directory: a 20-byte
// header (magic "PLST", version, track count, content provider, snapshot
// hash; little-endian 32-bit) and then one 129-byte id text per track
// (version 28 adds 8 bytes to each record, which carry nothing we use).
inline constexpr uint32_t COLLECTION_FILE_MAGIC = 0x54534C50;
inline constexpr int32_t COLLECTION_FILE_VERSION = 29;
inline constexpr int32_t COLLECTION_FILE_OLDEST_VERSION = 27;
inline constexpr size_t COLLECTION_FILE_HEADER_SIZE = 20;

struct collection_file_header {
	int32_t version = COLLECTION_FILE_VERSION;
	int32_t track_count = 0;
	int32_t content_provider = 0;
	uint32_t snapshot_hash = 0;
};

struct collection_file_contents {
	collection_file_header header;
	// The readable records in file order.
	std::vector<qarn_track_id> ids;
	// Records the header counts that are cut off or hold no terminated text.
	int32_t unreadable = 0;
};

// "qarn_collection_" + the id in URL-safe Base64 (padded) + ".pl".
std::string collection_file_name(std::string_view collection_id);

// The current version's bytes.
std::string encode_collection_file(int32_t content_provider, uint32_t snapshot_hash,
				   std::span<const qarn_track_id> ids);

// Replaces the file whole (temporary file, synced, renamed), so a crash or a
// power cut leaves the old or the new list, never a torn one.
[[nodiscard]] ret_t write_collection_file(const std::string &path, int32_t content_provider,
					  uint32_t snapshot_hash, std::span<const qarn_track_id> ids);

// Judges the bytes of a file at path (named in the messages). Refusals, each
// meaning the file is to be deleted: FAIL_BAD_DATA for a short header, a
// foreign magic, a negative count or another content provider; FAIL_MISS_FILE
// for an unknown version. A count beyond what the bytes hold makes the
// missing records unreadable; nothing is reserved beyond the bytes.
[[nodiscard]] ret_t parse_collection_file(std::string_view bytes, const std::string &path,
					  int32_t content_provider, collection_file_contents &out);

} // namespace qarn
