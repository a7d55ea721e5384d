#pragma once

#include "qarn/log/log_tags.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace qarn {

// The content type of one stored part of a rendition.
enum class content_type_t : uint8_t {
	UNKNOWN = 0,
	IMAGE_JPEG = 1,
	OGG_VORBIS = 2,
	M4A_AAC = 3,
	PCM = 4,
	AAC = 5,
	VADURID = 6,
	MP3 = 7,
	INVALID = 8,
	OTHER = 255,
};

// "unknown", "image_jpeg", "ogg_vorbis", ...; "unmapped" for a value
// without a name.
const char *content_type_to_string(content_type_t type) noexcept;

// The names for JSON, default 0 "unknown".
const name_table<content_type_t> &content_type_names();

// Exact and case-sensitive over the whole text: "audio/ogg" is OGG_VORBIS,
// "" UNKNOWN, anything unlisted (parameters or other letter case too) OTHER.
content_type_t content_type_from_mime(std::string_view mime) noexcept;

// Parts of these types are never played: the engine refuses them, the
// resource check calls them invalid and the cleaner purges them.
inline constexpr std::array<content_type_t, 3> blacklisted_content_types{
	content_type_t::M4A_AAC, content_type_t::AAC, content_type_t::INVALID};

constexpr bool is_blacklisted_content_type(content_type_t type) noexcept
{
	return std::ranges::find(blacklisted_content_types, type) != blacklisted_content_types.end();
}

} // namespace qarn
