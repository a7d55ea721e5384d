/*
 * Reads, checks and writes the two leading sections of a cache file, the header and the block map.
 * read_header only makes sure that the record can be handled at all; is_valid then judges its
 * values, and check_map_size, which relies on a positive block size, judges the length that
 * read_map will use. The version decides the header's length and with it where the map and the
 * data begin. Other functions compare two headers for the log and exchange four fields with JSON.
 */
#include "qarn/diskcache/resource_header.h"

#include "qarn/diskcache/block_map.h"
#include "qarn/log/log.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/string.h"

#include <fmt/printf.h>

#include <cstring>

namespace qarn {
namespace {

// Magic and version, read first to learn the header size.
constexpr int32_t HEADER_PROLOGUE_SIZE = 8;

int32_t derived_map_size(const resource_header &header) noexcept
{
	if (header.resource_size < 0)
		return RESERVED_MAP_SIZE;
	// is_valid has not seen the header yet, so the block size may still be 0 or negative. The map
	// size of 0 returned for it is one that check_map_size refuses.
	if (header.block_size < 1)
		return 0;
	return static_cast<int32_t>(map_size_for(header.resource_size, header.block_size));
}

// One group of the mismatch record: the field, the stored value, " vs ",
// the expected value.
template <typename T>
void add_mismatch(log_builder &record, const char *group, const char *key1, const char *key2, T stored,
		  T expected)
{
	record.append_cstr(group).append_kv({key1, stored}).append_cstr(" vs ").append_kv({key2, expected});
}

// Every reader of the text fields (names, comparisons, views) stops at
// their terminator: a field without one is damage like any other.
ret_t check_text_fields(const resource_header &header)
{
	const struct {
		const char *name;
		const char *field;
		size_t size;
	} fields[] = {
		{"cache_key", header.cache_key, sizeof(header.cache_key)},
		{"track_id", header.track_id, sizeof(header.track_id)},
		{"item_id", header.item_id, sizeof(header.item_id)},
	};
	// The search stays within each field, where a plain string function would run on into the next
	// one. A 41-byte cache_key thus holds at most 40 characters.
	for (const auto &f : fields)
		if (std::memchr(f.field, '\0', f.size) == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "Bad cache file, %s without terminator in its %d bytes", f.name,
					static_cast<int32_t>(f.size));
	return {};
}

} // namespace

bool operator==(const resource_header &a, const resource_header &b) noexcept
{
	// Bytes behind a terminator count too, so headers with equal texts can still be unequal; the
	// strcmp in compare_headers would not show that difference.
	return std::memcmp(&a, &b, sizeof(resource_header)) == 0;
}

int32_t get_header_size(int32_t version)
{
	if (version <= 0)
		qarn_panic(QARN_FFL, fmt::sprintf("Invalid or uninitialized version:%d", version));
	return version <= RESOURCE_OLDEST_VERSION ? RESOURCE_HEADER_SIZE_4122 : RESOURCE_HEADER_SIZE;
}

int32_t resource_header::data_offset() const
{
	// Version 4123 with the reserved map gives 244 + 10000 = 10244. Changing map_size moves the
	// place of every resource byte.
	return get_header_size(version) + map_size;
}

int64_t map_size_for(int64_t resource_size, int32_t block_size) noexcept
{
	if (resource_size < 0)
		return RESERVED_MAP_SIZE;
	// Adding 7 before the shift rounds up: 8 blocks give 15 >> 3 = 1 byte, 9 blocks give 16 >> 3 =
	// 2.
	return (NUM_BLOCKS(resource_size, block_size) + 7) >> 3;
}

void set_header_text(std::span<char> field, std::string_view text, qarn_ffl ffl)
{
	qarn_cpy_real(field.data(), text, field.size(), ffl);
}

ret_t check_header_validity(const resource_header &header)
{
	if (header.version < 1)
		return QARN_RET(FAIL, "Invalid qarn_resource header with version:%d", header.version);
	return {};
}

ret_t is_valid(const resource_header &header)
{
	if (std::memcmp(header.magic, RESOURCE_MAGIC, sizeof(RESOURCE_MAGIC)) != 0)
		return QARN_RET(FAIL, "Bad cache file, bad magic.");
	if (header.version < RESOURCE_OLDEST_VERSION)
		return QARN_RET(FAIL, "Bad cache file version, %d expecting >= %d. Current %d", header.version,
				RESOURCE_OLDEST_VERSION, RESOURCE_VERSION);
	if (header.resource_size == 0)
		return QARN_RET(FAIL, "Empty file. resource_size: %d", header.resource_size);
	// -1 stands for a size not yet learned and passes only with the full reserved map; smaller
	// values fall to the next rule.
	if (header.resource_size == -1 && header.map_size != RESERVED_MAP_SIZE)
		return QARN_RET(FAIL, "Unknown resource_size: %d, requires reserved_map_size: %d, but is %d",
				header.resource_size, RESERVED_MAP_SIZE, header.map_size);
	if (header.resource_size < -1)
		return QARN_RET(FAIL, "Invalid resource_size: %d", header.resource_size);
	if (header.block_size < 1)
		return QARN_RET(FAIL, "Invalid block_size: %d", header.block_size);
	if (header.part_index < 0)
		return QARN_RET(FAIL, "Invalid part_index: %d", header.part_index);
	return {};
}

ret_t check_map_size(const resource_header &header)
{
	// An unknown size passes only with exactly 10000, which is both its need and the maximum. A
	// known size of 80001 blocks needs 10001 bytes, so no map size passes.
	if (header.map_size < MIN_MAP_SIZE || header.map_size > MAX_MAP_SIZE ||
	    header.map_size < map_size_for(header.resource_size, header.block_size))
		return QARN_RET(FAIL, "Invalid map_size %d", header.map_size);
	return {};
}

ret_t read_header(qarn_file_interface &file, resource_header &header)
{
	resource_header read{};
	auto *bytes = reinterpret_cast<char *>(&read);
	if (ret_t ret = file.seek_to(0))
		return ret;
	if (ret_t ret = file.read(bytes, HEADER_PROLOGUE_SIZE))
		return ret;
	// Must come before get_header_size, which panics on a version below 1, so that a damaged file
	// yields an error instead. The magic is not looked at here but in is_valid.
	if (ret_t ret = check_header_validity(read))
		return ret;
	const int32_t size = get_header_size(read.version);
	if (ret_t ret = file.seek_to(HEADER_PROLOGUE_SIZE))
		return ret;
	// This is 232 bytes for version 4122 and 236 for 4123; the shorter record ends just before
	// map_size, the last member.
	if (ret_t ret = file.read(bytes + HEADER_PROLOGUE_SIZE, size - HEADER_PROLOGUE_SIZE))
		return ret;
	if (ret_t ret = check_text_fields(read))
		return ret;
	if (read.version <= RESOURCE_OLDEST_VERSION)
		read.map_size = derived_map_size(read);
	header = read;
	return {};
}

ret_t write_header(qarn_file_interface &file, const resource_header &header)
{
	if (ret_t ret = file.seek_to(0))
		return ret;
	// Both versions share the first 240 bytes, so writing a 4122 header simply leaves map_size
	// out, and read_header derives it again.
	return file.write(&header, get_header_size(header.version));
}

ret_t read_map(qarn_file_interface &file, const resource_header &header, std::vector<uint8_t> &map)
{
	// map_size becomes an unsigned count here, so the header must have passed check_map_size. If a
	// later step fails, the map's old contents are already gone.
	map.assign(static_cast<size_t>(header.map_size), 0);
	if (ret_t ret = file.seek_to(get_header_size(header.version)))
		return ret;
	return file.read(map.data(), header.map_size);
}

ret_t write_map(qarn_file_interface &file, const resource_header &header, std::span<const uint8_t> map)
{
	if (ret_t ret = file.seek_to(get_header_size(header.version)))
		return ret;
	// The span's size sets the length, not header.map_size; a longer span would overwrite resource
	// bytes from data_offset on.
	return file.write(map.data(), static_cast<int32_t>(map.size()));
}

void compare_headers(log_severity severity, const resource_header &stored, const resource_header &expected,
		     const std::string &text)
{
	if (stored.version == 0 || !log_enabled(LOG_DISKCACHE, severity))
		return;
	log_builder record(LOG_DISKCACHE, severity, QARN_FFL);
	record.append_cstr("unexpected changes in disk header of track id '").append_string(text).append_cstr("'");
	const auto ints = [&](const char *group, const char *key1, const char *key2, int32_t a, int32_t b) {
		if (a != b)
			add_mismatch(record, group, key1, key2, a, b);
	};
	const auto texts = [&](const char *group, const char *key1, const char *key2, const char *a,
			       const char *b) {
		// strcmp needs a terminator on both sides; read_header ensures it for a header loaded from
		// disk.
		if (std::strcmp(a, b) != 0)
			add_mismatch(record, group, key1, key2, std::string(a), std::string(b));
	};
	ints(": version mismatch ", "version1", "version2", stored.version, expected.version);
	ints(": resource_size mismatch ", "resource_size1", "resource_size2", stored.resource_size,
	     expected.resource_size);
	ints(": block_size mismatch ", "block_size1", "block_size2", stored.block_size, expected.block_size);
	ints(": part_index mismatch ", "part_index1", "part_index2", stored.part_index, expected.part_index);
	ints(": bitrate mismatch ", "bitrate1", "bitrate2", stored.bitrate, expected.bitrate);
	ints(": resource_type mismatch ", "resource_type1", "resource_type2", stored.resource_type,
	     expected.resource_type);
	texts(": cache_key mismatch ", "cache_key1", "cache_key2", stored.cache_key, expected.cache_key);
	texts(": track_id mismatch ", "track_id1", "track_id2", stored.track_id, expected.track_id);
	texts(": item_id mismatch ", "item_id1", "item_id2", stored.item_id, expected.item_id);
}

json_ptr to_json(const resource_header &header)
{
	json_ptr json = json_make_object();
	json_add_int(json.get(), "part_index", header.part_index);
	json_add_int(json.get(), "bitrate", header.bitrate);
	json_add_int(json.get(), "block_size", header.block_size);
	json_add_int(json.get(), "resource_size", header.resource_size);
	return json;
}

void from_json(json_object *json, resource_header &header)
{
	const auto take = [json](const char *key, int32_t &field) {
		json_object *value = json_get_object(json, key);
		const json_type type = json_object_get_type(value);
		// json_object_get_int gives 0 for null and parses strings, so without this test such
		// members would overwrite the field. The values taken are not validated here.
		if (type == json_type_int || type == json_type_double || type == json_type_boolean)
			field = json_object_get_int(value);
	};
	take("part_index", header.part_index);
	take("bitrate", header.bitrate);
	take("block_size", header.block_size);
	take("resource_size", header.resource_size);
}

} // namespace qarn
