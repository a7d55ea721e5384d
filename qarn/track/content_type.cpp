/*
 * Names content types for texts and JSON, and derives them from MIME texts through a second,
 * independent table.
 */
#include "qarn/track/content_type.h"

#include <utility>

namespace qarn {

const name_table<content_type_t> &content_type_names()
{
	static const name_table<content_type_t> table{
		{
			{content_type_t::UNKNOWN, "unknown"},
			{content_type_t::OGG_VORBIS, "ogg_vorbis"},
			{content_type_t::M4A_AAC, "m4a_aac"},
			{content_type_t::AAC, "aac"},
			{content_type_t::PCM, "pcm"},
			{content_type_t::OTHER, "other"},
			{content_type_t::IMAGE_JPEG, "image_jpeg"},
			{content_type_t::VADURID, "vadurid"},
			{content_type_t::MP3, "mp3"},
			{content_type_t::INVALID, "invalid"},
		},
		content_type_t::UNKNOWN,
		"unknown",
	};
	return table;
}

// Overrides the table's own default, so a number without a row, such as 200, prints "unmapped" and
// can be told from a real UNKNOWN.
const char *content_type_to_string(content_type_t type) noexcept
{
	return content_type_names().name_or(type, "unmapped");
}

content_type_t content_type_from_mime(std::string_view mime) noexcept
{
	// The empty row separates a type that was not given (UNKNOWN) from one given but not listed,
	// which falls through to OTHER.
	static constexpr std::pair<std::string_view, content_type_t> mime_types[] = {
		{"", content_type_t::UNKNOWN},
		{"audio/ogg", content_type_t::OGG_VORBIS},
		{"audio/aac", content_type_t::AAC},
		{"audio/pcm", content_type_t::PCM},
		{"audio/mp3", content_type_t::MP3},
		{"image/jpeg", content_type_t::IMAGE_JPEG},
		{"audio/x-m4a", content_type_t::M4A_AAC},
	};
	for (const auto &[text, type] : mime_types)
		if (text == mime)
			return type;
	return content_type_t::OTHER;
}

} // namespace qarn
