#pragma once

// The cache audio header: the first 4096 bytes of the data of a cached audio
// resource, written by the track pipes ahead of the track's bytes. It stays
// readable without the cache key, so the cleaner and the status views can
// show what a file holds. All integers are little-endian.
//
// | offset | width | field                                                 |
// |      0 |     4 | magic: 0xdeadf0e0 plain, 0xdeadf0e1 encrypted audio   |
// |      4 |     4 | format version (1)                                    |
// |      8 |     4 | header size (4096)                                    |
// |     12 |     4 | content type (`content_type_t`)                       |
// |     16 |     8 | payload size: audio bytes after the header, -1 unknown |
// |     24 |     4 | gain, IEEE float                                      |
// |     28 |     4 | part index                                            |
// |     32 |    16 | nonce of the payload's cipher (zero when plain)       |
// |     48 |    32 | key id, NUL-terminated (empty when plain)             |
// |     80 |   129 | track id, NUL-terminated                              |
// |    209 |   257 | entity tag of the download, NUL-terminated (empty when |
// |        |       | the service gave none, or in files from before it)     |
// |    466 |  3626 | zero                                                  |
// |   4092 |     4 | CRC-32 of bytes 0 to 4091                             |

#include "qarn/track/content_type.h"
#include "util/ret_value.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qarn {

inline constexpr size_t CACHE_AUDIO_HEADER_SIZE = 4096;
inline constexpr uint32_t CACHE_AUDIO_MAGIC_PLAIN = 0xdeadf0e0;
inline constexpr uint32_t CACHE_AUDIO_MAGIC_ENCRYPTED = 0xdeadf0e1;
inline constexpr uint32_t CACHE_AUDIO_HEADER_VERSION = 1;
inline constexpr size_t CACHE_NONCE_SIZE = 16;
// Letters and digits only; it names files and travels as the offline token.
inline constexpr size_t CACHE_KEY_ID_MAX = 31;
// The longest entity tag the header keeps; a longer one is not kept.
inline constexpr size_t CACHE_ETAG_MAX = 256;

using cache_nonce = std::array<uint8_t, CACHE_NONCE_SIZE>;
using cache_audio_header_bytes = std::array<uint8_t, CACHE_AUDIO_HEADER_SIZE>;

struct diskcache_header {
	bool encrypted = false;
	content_type_t content_type = content_type_t::UNKNOWN;
	// -1 while the download has not told the length.
	int64_t payload_size = -1;
	float gain = 1.0f;
	int32_t part = 0;
	cache_nonce nonce{};
	std::string key_id;
	std::string track_id;
	// The content service's entity tag of the file the payload is from: a
	// resumed download must be of the same file.
	std::string etag;

	bool operator==(const diskcache_header &) const = default;
};

// The tag the header keeps of a reply's: the tag, or empty when it cannot
// be kept (too long, holding a NUL).
std::string storable_etag(std::string_view etag);

// Non-empty, at most CACHE_KEY_ID_MAX bytes of ASCII letters and digits.
bool is_valid_cache_key_id(std::string_view key_id) noexcept;

// True when the bytes begin with either magic: the quick test of views that
// want to know whether a resource carries this header at all.
bool has_cache_audio_magic(std::span<const uint8_t> bytes) noexcept;

// FAIL_PARAM for a header that cannot be stored as it stands (key id,
// track id or entity tag too long, an encrypted header without a valid key id, a payload
// size below -1, a gain that is not a finite number, a negative part); out
// is untouched then.
[[nodiscard]] ret_t serialize_cache_audio_header(const diskcache_header &header, cache_audio_header_bytes &out);

// FAIL_BAD_DATA for anything but a whole, intact header of this format (short
// input, unknown magic or version, checksum mismatch, unterminated or invalid
// texts, impossible values); out is untouched then.
[[nodiscard]] ret_t parse_cache_audio_header(std::span<const uint8_t> bytes, diskcache_header &out);

// {"encrypted", "version", "file_size_unknown", "file_size", "content_type",
// "gain", "track_id", "part", "key_id"}; "file_size" is the resource's size
// (header and payload), 0 while unknown. The nonce is not shown.
void to_json(nlohmann::json &out, const diskcache_header &header);

} // namespace qarn
