/*
 * Turns a list of track ids into the bytes of a collection's cache file and back. Writing goes
 * from encode_collection_file, which lays out the header and the fixed-size records, to
 * write_collection_file, which hands the bytes to the file helper. Parsing checks the header
 * before it touches a record, then keeps the records it can read. No state lives between calls;
 * the two directions share only the layout, so a change to one needs the same change in the other.
 */
#include "qarn/collection/collection_file.h"

#include "qarn/util/base64.h"
#include "util/file_ops.h"

#include <algorithm>
#include <cstring>

namespace qarn {

namespace {

constexpr size_t V28_EXTRA_BYTES = 8;

void put_u32(std::string &out, uint32_t value)
{
	// Lowest byte first whatever the host's own order: 29 is written as 1D 00 00 00.
	for (int shift = 0; shift < 32; shift += 8)
		out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The caller makes sure that offset + 4 lies within bytes; parse_collection_file does so with its
// header size check.
uint32_t get_u32(std::string_view bytes, size_t offset)
{
	uint32_t value = 0;
	// Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
	// bits where char is signed.
	for (size_t i = 0; i < 4; ++i)
		value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
	return value;
}

} // namespace

std::string collection_file_name(std::string_view collection_id)
{
	return "qarn_collection_" + base64url_encode(collection_id) + ".pl";
}

std::string encode_collection_file(int32_t content_provider, uint32_t snapshot_hash,
				   std::span<const qarn_track_id> ids)
{
	std::string out;
	out.reserve(COLLECTION_FILE_HEADER_SIZE + ids.size() * qarn_track_id::ID_SIZE);
	put_u32(out, COLLECTION_FILE_MAGIC);
	put_u32(out, static_cast<uint32_t>(COLLECTION_FILE_VERSION));
	put_u32(out, static_cast<uint32_t>(ids.size()));
	put_u32(out, static_cast<uint32_t>(content_provider));
	put_u32(out, snapshot_hash);
	for (const qarn_track_id &id : ids) {
		// The id keeps zeros behind its text, so the buffer is the record.
		id.append_field(out);
	}
	return out;
}

ret_t write_collection_file(const std::string &path, int32_t content_provider, uint32_t snapshot_hash,
			    std::span<const qarn_track_id> ids)
{
	ret_t ret = write_file_from_string(path, encode_collection_file(content_provider, snapshot_hash, ids));
	if (ret)
		return ret_chain(ret, qarn_make_ret_fmt(FAIL, QARN_FFL, "Error writing to %s", path));
	return {};
}

ret_t parse_collection_file(std::string_view bytes, const std::string &path, int32_t content_provider,
			    collection_file_contents &out)
{
	// Cleared first, so that a refused file does not leave the ids of an earlier parse behind.
	out = {};
	if (bytes.size() < COLLECTION_FILE_HEADER_SIZE)
		return qarn_make_ret_fmt(FAIL_BAD_DATA, QARN_FFL, "File truncated, deleting: filename='%s'", path);
	if (get_u32(bytes, 0) != COLLECTION_FILE_MAGIC)
		return qarn_make_ret_fmt(FAIL_BAD_DATA, QARN_FFL,
					 "Not a collection data file, magic number mismatch: '%s'. Deleting.", path);
	collection_file_header &header = out.header;
	header.version = static_cast<int32_t>(get_u32(bytes, 4));
	header.track_count = static_cast<int32_t>(get_u32(bytes, 8));
	header.content_provider = static_cast<int32_t>(get_u32(bytes, 12));
	header.snapshot_hash = get_u32(bytes, 16);
	if (header.version < COLLECTION_FILE_OLDEST_VERSION || header.version > COLLECTION_FILE_VERSION)
		return qarn_make_ret_fmt(FAIL_MISS_FILE, QARN_FFL,
					 "Wrong collection version: %i (should have %i <> %i). Deleting file '%s'.",
					 header.version, COLLECTION_FILE_OLDEST_VERSION, COLLECTION_FILE_VERSION, path);
	if (header.content_provider != content_provider)
		return qarn_make_ret_fmt(FAIL_BAD_DATA, QARN_FFL, "Engine mismatch header: %d, db: %d. Deleting %s.",
					 header.content_provider, content_provider, path);
	if (header.track_count < 0)
		return qarn_make_ret_fmt(FAIL_BAD_DATA, QARN_FFL, "Negative track count %d, deleting: filename='%s'",
					 header.track_count, path);

	const size_t record_size = qarn_track_id::ID_SIZE + (header.version == 28 ? V28_EXTRA_BYTES : 0);
	const size_t held = (bytes.size() - COLLECTION_FILE_HEADER_SIZE) / record_size;
	const size_t readable = std::min(held, static_cast<size_t>(header.track_count));
	// With version 29, a count of 10 and 1000 bytes, (1000 - 20) / 129 gives 7 whole records, so 3
	// are unreadable from the start.
	out.unreadable = header.track_count - static_cast<int32_t>(readable);
	out.ids.reserve(readable);
	for (size_t i = 0; i < readable; ++i) {
		const char *record = bytes.data() + COLLECTION_FILE_HEADER_SIZE + i * record_size;
		// The search stops at the end of the id field, so the extra bytes of version 28 cannot
		// pass for the terminator. A record without one is counted and skipped, and the records
		// behind it keep their offsets.
		const void *end = std::memchr(record, '\0', qarn_track_id::ID_SIZE);
		if (end == nullptr) {
			++out.unreadable;
			continue;
		}
		out.ids.emplace_back(std::string_view(record, static_cast<const char *>(end) - record));
	}
	return {};
}

} // namespace qarn
