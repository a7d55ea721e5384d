#pragma once

#include "qarn/log/log_tags.h"
#include "util/file.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qarn {

// The on-disk layout of a cache resource file: the header below, then the
// block map (map_size bytes), then the resource's bytes at their own offsets.
// All integers are little-endian (the device and every build host are).

inline constexpr char RESOURCE_MAGIC[4] = {'D', 'C', 'H', 'E'};
constexpr int32_t RESOURCE_VERSION = 4123;
// Files of this version store no map_size; it is derived when read.
constexpr int32_t RESOURCE_OLDEST_VERSION = 4122;
// The map of a resource whose size is not known yet: room for 80000 blocks.
constexpr int32_t RESERVED_MAP_SIZE = 10000;
constexpr int32_t MIN_MAP_SIZE = 1;
constexpr int32_t MAX_MAP_SIZE = 10000;
constexpr int32_t RESOURCE_HEADER_SIZE = 244;
constexpr int32_t RESOURCE_HEADER_SIZE_4122 = 240;
constexpr int32_t HEADER_CACHE_KEY_SIZE = 41;
constexpr int32_t HEADER_TRACK_ID_SIZE = 129;
constexpr int32_t HEADER_ITEM_ID_SIZE = 41;

// The header record, byte for byte as stored (version 4123): the members'
// natural alignment gives exactly the stored offsets, and the explicit
// padding byte leaves no byte of the record undefined, so two headers are
// equal when their 244 bytes are.
struct resource_header {
	char magic[4]{};
	int32_t version = 0;
	// -1 while the size has not been learned.
	int32_t resource_size = 0;
	int32_t block_size = 0;
	int32_t part_index = 0;
	// A Bitrate value.
	int32_t bitrate = 0;
	// A resource_type value, whatever the file says.
	int32_t resource_type = 0;
	char cache_key[HEADER_CACHE_KEY_SIZE]{};
	char track_id[HEADER_TRACK_ID_SIZE]{};
	char item_id[HEADER_ITEM_ID_SIZE]{};
	char padding = 0;
	int32_t map_size = 0;

	// Where resource byte 0 lies in the file: header size plus map size.
	// The header must have passed check_header_validity.
	int32_t data_offset() const;

	friend bool operator==(const resource_header &a, const resource_header &b) noexcept;
};

static_assert(sizeof(resource_header) == RESOURCE_HEADER_SIZE);
static_assert(offsetof(resource_header, cache_key) == 28);
static_assert(offsetof(resource_header, track_id) == 69);
static_assert(offsetof(resource_header, item_id) == 198);
static_assert(offsetof(resource_header, map_size) == 240);
static_assert(std::has_unique_object_representations_v<resource_header>);

// 240 up to version 4122, 244 from 4123. A version below 1 has no header
// size: asking is a broken invariant, ruled out by check_header_validity.
int32_t get_header_size(int32_t version);

// The map size a resource needs: one bit per block rounded up to bytes, or
// RESERVED_MAP_SIZE when the size is unknown (negative). It may fall
// outside MIN_MAP_SIZE..MAX_MAP_SIZE; callers refuse such resources.
int64_t map_size_for(int64_t resource_size, int32_t block_size) noexcept;

// Bounded copies into the text fields: a text that does not fit leaves the
// field empty and is logged at the caller's place.
void set_header_text(std::span<char> field, std::string_view text, qarn_ffl ffl);

// FAIL "Invalid qarn_resource header with version:%d" below version 1.
ret_t check_header_validity(const resource_header &header);

// The seven rules of a usable header, in order; the first broken rule is
// the result (FAIL with its message). The map size of a known-size resource
// is not checked here (see check_map_size).
ret_t is_valid(const resource_header &header);

// A stored map must lie within MIN_MAP_SIZE..MAX_MAP_SIZE and hold a bit
// for every block of a known size: FAIL "Invalid map_size %d" otherwise.
ret_t check_map_size(const resource_header &header);

// File access. Failures of the file layer are returned unchanged.
// Reads magic and version, checks the version, then the rest of the
// header; a text field without its terminator is refused (FAIL_BAD_DATA);
// a version-4122 header gets its map size derived. header is only changed
// on success.
ret_t read_header(qarn_file_interface &file, resource_header &header);
// Writes the record at offset 0 (the header size of its version).
ret_t write_header(qarn_file_interface &file, const resource_header &header);
// Reads the header's map_size bytes after the header; map is resized first.
ret_t read_map(qarn_file_interface &file, const resource_header &header, std::vector<uint8_t> &map);
ret_t write_map(qarn_file_interface &file, const resource_header &header, std::span<const uint8_t> map);

// Logs one record at severity (disk-cache tag) naming every field in which
// the stored header differs from the expected one; nothing for a stored
// header of version 0 (none was loaded). text names the file.
void compare_headers(log_severity severity, const resource_header &stored, const resource_header &expected,
		     const std::string &text);

// {"part_index", "bitrate", "block_size", "resource_size"}.
json_ptr to_json(const resource_header &header);
// Reads those four members where they hold a number or a boolean; the
// other fields stay as they are.
void from_json(json_object *json, resource_header &header);

} // namespace qarn
