/*
 * Builds resource file names from their members and parses them back. filename() joins six fields
 * with '-' and the parsing constructor splits at the same character, so both must agree on the
 * field order, and no field may hold a dash itself; encode_track_id() sees to that for track ids.
 * The track id's hash alone picks the subdirectory, so a path can be computed without a search.
 * Parsing gives a filled name or the empty one, and is_valid() then tells whether the members
 * suffice to name a resource.
 */
#include "qarn/diskcache/diskcache_name.h"

#include "qarn/diskcache/shown_text.h"
#include "qarn/track/content_provider.h"
#include "qarn/util/base64.h"
#include "util/json.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

namespace qarn {
namespace {

constexpr size_t DISKCACHE_NAME_FIELDS = 6;

// Split at every '-'; a trailing '-' adds no empty field.
std::vector<std::string_view> split_name_fields(std::string_view text)
{
	std::vector<std::string_view> fields;
	size_t start = 0;
	// An empty field between two dashes is kept: "a--b" gives "a", "" and "b", while "a-b-" gives
	// "a" and "b".
	while (start < text.size()) {
		const size_t dash = text.find('-', start);
		if (dash == std::string_view::npos) {
			fields.push_back(text.substr(start));
			break;
		}
		fields.push_back(text.substr(start, dash - start));
		start = dash + 1;
	}
	return fields;
}

// The part as filename() writes it: decimal digits only, fitting 32 bits;
// -1 for anything else.
int32_t parse_part_field(std::string_view text)
{
	if (text.empty())
		return -1;
	int64_t value = 0;
	for (const char c : text) {
		if (!std::isdigit(static_cast<unsigned char>(c)))
			return -1;
		value = value * 10 + (c - '0');
		// Checking after each digit refuses 2147483648 and also keeps value far below the int64_t
		// limit, however long the text is.
		if (value > std::numeric_limits<int32_t>::max())
			return -1;
	}
	return static_cast<int32_t>(value);
}

// The fifth field of a file name, by resource type.
std::string item_field(const diskcache_name &name)
{
	// Audio alone writes its own item id; the other types write a fixed word, whatever item_id
	// holds.
	switch (name.key.get_type()) {
	case resource_type::AUDIO_DATA:
		return name.item_id;
	case resource_type::ALBUM_IMAGE:
		return "IMAGE";
	case resource_type::SESSION_STATE:
		return "SESSION_STATE";
	case resource_type::UNKNOWN:
		return "UNKNOWN";
	}
	return {};
}

} // namespace

const name_table<bitrate_t> &bitrate_letters()
{
	static const name_table<bitrate_t> table{
		{
			{bitrate_t::LOW, "L"},
			{bitrate_t::NORMAL, "M"},
			{bitrate_t::HIGH, "H"},
			{bitrate_t::EXTREME, "X"},
		},
		bitrate_t::NA,
		"N",
	};
	return table;
}

bool is_file_name_text(std::string_view text) noexcept
{
	// An empty text passes, since neither test finds a character to refuse.
	return text.find("..") == std::string_view::npos &&
	       std::ranges::all_of(text, [](char c) {
		       // The cast is needed because std::isalnum is undefined for negative values other
		       // than EOF, and a plain char can be negative.
		       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
	       });
}

bool is_name_field_text(std::string_view text) noexcept
{
	return is_file_name_text(text) && text.find('-') == std::string_view::npos;
}

std::string diskcache_part_name(int32_t part)
{
	// Four is the least width, not a limit: 7 gives "PART0007" and 12345 gives "PART12345".
	return fmt::sprintf("PART%04d", part);
}

std::string encode_track_id(std::string_view track_id)
{
	std::string encoded = base64_encode(track_id, BASE64_URL_SAFE);
	// '%' is not in the URL-safe alphabet, so decode_track_id() can undo this without doubt. The
	// byte 0xFB encodes as "-w==" and becomes "%w==".
	std::replace(encoded.begin(), encoded.end(), '-', '%');
	return encoded;
}

std::string decode_track_id(std::string_view encoded)
{
	std::string text(encoded);
	std::replace(text.begin(), text.end(), '%', '-');
	return base64_decode(text, BASE64_URL_SAFE);
}

diskcache_name::diskcache_name(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
			       int32_t part, std::string item_id)
	: track_id(track_id), key(key), part(part), item_id(std::move(item_id))
{
}

diskcache_name::diskcache_name(std::string_view file_name)
{
	// Both early returns leave the members at their declared defaults, which is the empty name.
	if (file_name.size() < DISKCACHE_NAME_SUFFIX.size() || !file_name.ends_with(DISKCACHE_NAME_SUFFIX))
		return;
	const std::vector<std::string_view> fields =
		split_name_fields(file_name.substr(0, file_name.size() - DISKCACHE_NAME_SUFFIX.size()));
	// A part of -1 written by filename() shows up as "--1-", which splits into one field too many
	// and is refused here.
	if (fields.size() != DISKCACHE_NAME_FIELDS)
		return;
	const content_provider_id eid = content_provider_from_file_word(fields[0]);
	const bool image = fields[4] == "IMAGE";
	// An unknown letter or a longer field gives NA; it does not refuse the name.
	const bitrate_t bitrate = fields[5].size() == 1 ? bitrate_letters().find_value(fields[5]).value_or(bitrate_t::NA)
						       : bitrate_t::NA;
	key = qarn_track_full_resource_key(image ? resource_type::ALBUM_IMAGE : resource_type::AUDIO_DATA, eid,
					   bitrate, fields[1]);
	track_id = qarn_track_id(decode_track_id(fields[2]));
	part = parse_part_field(fields[3]);
	item_id = image ? "IMAGE" : std::string(fields[4]);
	// A part that is no number names no resource: the whole name is refused,
	// so the file counts as a stray and not as some other part's.
	if (part < 0)
		clear();
}

std::string diskcache_name::filename() const
{
	std::string name = content_provider_file_word(key.get_eid());
	name += '-';
	name += key.get_cache_key();
	name += '-';
	name += encode_track_id(track_id.view());
	name += '-';
	name += std::to_string(part);
	name += '-';
	name += item_field(*this);
	name += '-';
	name += bitrate_letters().name_of(key.get_bitrate());
	name += DISKCACHE_NAME_SUFFIX;
	return name;
}

std::string diskcache_name::subdirectory() const
{
	// The modulus keeps the index within the 35 letters: hash 47 gives index 12, 'C'. Changing the
	// order or length of that string would send existing track ids to other directories.
	return std::string(1, DISKCACHE_SUBDIRECTORIES[track_id.get_hash() % DISKCACHE_SUBDIRECTORIES.size()]);
}

std::string diskcache_name::directory(const std::string &cache_directory) const
{
	return cache_directory + "/" + subdirectory() + "/";
}

std::string diskcache_name::path(const std::string &cache_directory) const
{
	return directory(cache_directory) + filename();
}

bool diskcache_name::is_valid() const
{
	switch (key.get_type()) {
	case resource_type::AUDIO_DATA:
		return key.get_eid() != content_provider_id::NONE && !item_id.empty() &&
		       key.get_cache_key()[0] != '\0' && !track_id.empty() && part >= 0;
	case resource_type::ALBUM_IMAGE:
		// No item id is asked for, since item_field() writes a fixed word for an image.
		return !track_id.empty();
	default:
		return false;
	}
}

json_ptr diskcache_name::to_json_with_path(const std::string &cache_directory) const
{
	// This conversion runs to_json() below, so "path" is added to the members written there.
	nlohmann::json json = *this;
	json["path"] = shown_text(path(cache_directory));
	return nlohmann_to_json_c(json);
}

bool operator==(const diskcache_name &a, const diskcache_name &b) noexcept
{
	return a.track_id == b.track_id && a.key == b.key && a.part == b.part && a.item_id == b.item_id;
}

void to_json(nlohmann::json &out, const diskcache_name &name)
{
	out = nlohmann::json{
		{"track_id", shown_text(name.track_id.view())},
		{"key", shown_key(name.key)},
		{"part", name.part},
		{"item_id", shown_text(name.item_id)},
		{"is_valid", name.is_valid()},
	};
}

} // namespace qarn
