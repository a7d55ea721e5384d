/*
 * Converts a diskcache_header to and from a fixed-size binary header with a trailing checksum, and
 * renders it as JSON. Serializing checks the values before it fills a zeroed block and adds the
 * checksum last. Parsing goes from identity to content: length, magic, version, checksum, then
 * each value. Both directions apply the same limits to payload size, gain, part and key id, and
 * both write their result only on success, so a failed call leaves the caller's object as it was.
 */
#include "qarn/engine/cache_audio_header.h"

#include "proto-util/utf8_clean.h"

#include "util/nlohmann_json.h"
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

namespace qarn {
namespace {

static_assert(std::endian::native == std::endian::little, "the header is stored in the machine's byte order");

// These offsets are the stored layout. Moving a field needs a new CACHE_AUDIO_HEADER_VERSION, or
// parsing would accept older headers and read their fields from the wrong places.
constexpr size_t MAGIC_AT = 0;
constexpr size_t VERSION_AT = 4;
constexpr size_t HEADER_SIZE_AT = 8;
constexpr size_t CONTENT_TYPE_AT = 12;
constexpr size_t PAYLOAD_SIZE_AT = 16;
constexpr size_t GAIN_AT = 24;
constexpr size_t PART_AT = 28;
constexpr size_t NONCE_AT = 32;
constexpr size_t KEY_ID_AT = 48;
// Each text field has one byte more than its longest text, so a terminating NUL always fits.
constexpr size_t KEY_ID_FIELD = CACHE_KEY_ID_MAX + 1;
constexpr size_t TRACK_ID_AT = 80;
constexpr size_t TRACK_ID_FIELD = 129;
constexpr size_t ETAG_AT = 209;
constexpr size_t ETAG_FIELD = CACHE_ETAG_MAX + 1;
// The checksum takes the last four bytes and covers everything before them, including unused bytes
// after the entity tag.
constexpr size_t CRC_AT = CACHE_AUDIO_HEADER_SIZE - 4;

// Changing a size constant without moving the fields behind it fails to compile here instead of
// making fields overlap.
static_assert(KEY_ID_AT == NONCE_AT + CACHE_NONCE_SIZE);
static_assert(TRACK_ID_AT == KEY_ID_AT + KEY_ID_FIELD);
static_assert(ETAG_AT == TRACK_ID_AT + TRACK_ID_FIELD);
static_assert(ETAG_AT + ETAG_FIELD <= CRC_AT);

template <typename T>
void put_le(cache_audio_header_bytes &bytes, size_t at, T value)
{
	// The width stored is that of T, so callers cast to the exact field type. Copying bytes also
	// works at any alignment.
	std::memcpy(bytes.data() + at, &value, sizeof value);
}

template <typename T>
T get_le(std::span<const uint8_t> bytes, size_t at)
{
	T value;
	std::memcpy(&value, bytes.data() + at, sizeof value);
	return value;
}

uint32_t header_checksum(std::span<const uint8_t> bytes)
{
	return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(CRC_AT)));
}

// The text up to its NUL; false when the field holds none.
bool get_header_text(std::span<const uint8_t> bytes, size_t at, size_t width, std::string &out)
{
	// The search ends at the field's edge, so a missing NUL cannot run on into the next field.
	const auto field = bytes.subspan(at, width);
	const auto end = std::find(field.begin(), field.end(), uint8_t{0});
	if (end == field.end())
		return false;
	out.assign(field.begin(), end);
	return true;
}

bool is_stored_content_type(uint32_t value)
{
	// OTHER is tested separately from the range up to INVALID; any other number is refused before
	// it is cast to the enum.
	return value <= static_cast<uint32_t>(content_type_t::INVALID) ||
	       value == static_cast<uint32_t>(content_type_t::OTHER);
}

} // namespace

bool is_valid_cache_key_id(std::string_view key_id) noexcept
{
	if (key_id.empty() || key_id.size() > CACHE_KEY_ID_MAX)
		return false;
	return std::ranges::all_of(key_id, [](char c) {
		// Explicit ASCII ranges do not depend on the locale, and they exclude NUL, which would cut
		// the stored text short.
		return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
	});
}

std::string storable_etag(std::string_view etag)
{
	// An unsuitable tag becomes empty rather than shortened, because a shortened tag would be a
	// different tag.
	if (etag.size() > CACHE_ETAG_MAX || etag.find('\0') != std::string_view::npos)
		return {};
	return std::string(etag);
}

bool has_cache_audio_magic(std::span<const uint8_t> bytes) noexcept
{
	if (bytes.size() < sizeof(uint32_t))
		return false;
	const auto magic = get_le<uint32_t>(bytes, MAGIC_AT);
	return magic == CACHE_AUDIO_MAGIC_PLAIN || magic == CACHE_AUDIO_MAGIC_ENCRYPTED;
}

ret_t serialize_cache_audio_header(const diskcache_header &header, cache_audio_header_bytes &out)
{
	// An encrypted header must name its key and a plain one must not, the same pairing that
	// parsing demands.
	if (header.encrypted ? !is_valid_cache_key_id(header.key_id) : !header.key_id.empty())
		return QARN_RET(FAIL_PARAM, "Cache audio header with an invalid key id (%zu bytes, encrypted: %d)",
				header.key_id.size(), header.encrypted ? 1 : 0);
	// Leaves at most 128 bytes plus the NUL. An embedded NUL would make the id come back
	// truncated.
	if (header.track_id.size() >= TRACK_ID_FIELD || header.track_id.find('\0') != std::string::npos)
		return QARN_RET(FAIL_PARAM, "Cache audio header with an invalid track id of %zu bytes",
				header.track_id.size());
	if (header.etag.size() > CACHE_ETAG_MAX || header.etag.find('\0') != std::string::npos)
		return QARN_RET(FAIL_PARAM, "Cache audio header with an invalid entity tag of %zu bytes",
				header.etag.size());
	// -1 is allowed and stands for a size not yet known; to_json reports it that way.
	if (header.payload_size < -1)
		return QARN_RET(FAIL_PARAM, "Cache audio header with payload size %lld",
				static_cast<long long>(header.payload_size));
	if (!std::isfinite(header.gain))
		return QARN_RET(FAIL_PARAM, "Cache audio header with a gain that is not a number");
	if (header.part < 0)
		return QARN_RET(FAIL_PARAM, "Cache audio header of part %d", header.part);

	// Zeroing supplies the NUL after each text and gives unused bytes a fixed value, so equal
	// headers give equal bytes and checksums.
	cache_audio_header_bytes bytes{};
	put_le(bytes, MAGIC_AT, header.encrypted ? CACHE_AUDIO_MAGIC_ENCRYPTED : CACHE_AUDIO_MAGIC_PLAIN);
	put_le(bytes, VERSION_AT, CACHE_AUDIO_HEADER_VERSION);
	put_le(bytes, HEADER_SIZE_AT, static_cast<uint32_t>(CACHE_AUDIO_HEADER_SIZE));
	put_le(bytes, CONTENT_TYPE_AT, static_cast<uint32_t>(header.content_type));
	put_le(bytes, PAYLOAD_SIZE_AT, header.payload_size);
	put_le(bytes, GAIN_AT, header.gain);
	put_le(bytes, PART_AT, header.part);
	// For a plain header the nonce field stays zero, and parsing does not read it.
	if (header.encrypted)
		std::ranges::copy(header.nonce, bytes.begin() + NONCE_AT);
	std::ranges::copy(header.key_id, bytes.begin() + KEY_ID_AT);
	std::ranges::copy(header.track_id, bytes.begin() + TRACK_ID_AT);
	std::ranges::copy(header.etag, bytes.begin() + ETAG_AT);
	// Must stay the last write, since a field changed after it would fail the checksum on parsing.
	put_le(bytes, CRC_AT, header_checksum(bytes));
	out = bytes;
	return {};
}

ret_t parse_cache_audio_header(std::span<const uint8_t> bytes, diskcache_header &out)
{
	if (bytes.size() < CACHE_AUDIO_HEADER_SIZE)
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header too short: %zu of %zu bytes", bytes.size(),
				CACHE_AUDIO_HEADER_SIZE);
	// Longer input is fine, for instance with the payload behind the header; the offsets below
	// stay within this part.
	bytes = bytes.first(CACHE_AUDIO_HEADER_SIZE);
	const auto magic = get_le<uint32_t>(bytes, MAGIC_AT);
	if (!has_cache_audio_magic(bytes))
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header with bad magic 0x%08x", magic);
	// Checked before the checksum, so a header of another version is reported as such and not as
	// damaged.
	const auto version = get_le<uint32_t>(bytes, VERSION_AT);
	if (version != CACHE_AUDIO_HEADER_VERSION)
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header version %u, expecting %u", version,
				CACHE_AUDIO_HEADER_VERSION);
	if (get_le<uint32_t>(bytes, CRC_AT) != header_checksum(bytes))
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header is damaged: checksum mismatch");
	// The checksum vouches only for what was written; the values must
	// still make sense before anyone acts on them.
	if (get_le<uint32_t>(bytes, HEADER_SIZE_AT) != CACHE_AUDIO_HEADER_SIZE)
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header of size %u", get_le<uint32_t>(bytes, HEADER_SIZE_AT));

	// Filled locally, so an error further down leaves out untouched.
	diskcache_header header;
	header.encrypted = magic == CACHE_AUDIO_MAGIC_ENCRYPTED;
	const auto content_type = get_le<uint32_t>(bytes, CONTENT_TYPE_AT);
	if (!is_stored_content_type(content_type))
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header with unknown content type %u", content_type);
	header.content_type = static_cast<content_type_t>(content_type);
	header.payload_size = get_le<int64_t>(bytes, PAYLOAD_SIZE_AT);
	if (header.payload_size < -1)
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header with payload size %lld",
				static_cast<long long>(header.payload_size));
	header.gain = get_le<float>(bytes, GAIN_AT);
	// Refuses infinities as well as NaN.
	if (!std::isfinite(header.gain))
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header with a gain that is not a number");
	header.part = get_le<int32_t>(bytes, PART_AT);
	if (header.part < 0)
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header of part %d", header.part);
	if (header.encrypted)
		std::copy_n(bytes.begin() + NONCE_AT, CACHE_NONCE_SIZE, header.nonce.begin());
	if (!get_header_text(bytes, KEY_ID_AT, KEY_ID_FIELD, header.key_id) ||
	    !get_header_text(bytes, TRACK_ID_AT, TRACK_ID_FIELD, header.track_id) ||
	    !get_header_text(bytes, ETAG_AT, ETAG_FIELD, header.etag))
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header with an unterminated text");
	// Applied again after reading, because a matching checksum does not show that the key id fits
	// the magic.
	if (header.encrypted ? !is_valid_cache_key_id(header.key_id) : !header.key_id.empty())
		return QARN_RET(FAIL_BAD_DATA, "Cache audio header with an invalid key id");
	out = std::move(header);
	return {};
}

void to_json(nlohmann::json &out, const diskcache_header &header)
{
	// A known size is shown with the header included, so a payload of 1000 bytes appears as 1000
	// plus CACHE_AUDIO_HEADER_SIZE; an unknown one appears as 0 with its flag set.
	const bool unknown = header.payload_size < 0;
	// The id comes from a file; a view must still serialise.
	std::string track_id = header.track_id;
	// Works on a copy: nlohmann::json throws by default when it dumps invalid UTF-8, and the
	// header keeps its original bytes.
	utf8_clean(track_id);
	out = nlohmann::json{
		{"encrypted", header.encrypted},
		{"version", CACHE_AUDIO_HEADER_VERSION},
		{"file_size_unknown", unknown},
		{"file_size", unknown ? 0 : header.payload_size + static_cast<int64_t>(CACHE_AUDIO_HEADER_SIZE)},
		{"content_type", content_type_to_string(header.content_type)},
		{"gain", header.gain},
		{"track_id", track_id},
		{"part", header.part},
		{"key_id", header.key_id},
	};
}

} // namespace qarn
