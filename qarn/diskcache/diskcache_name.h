#pragma once

#include "qarn/track/bitrate.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/track_id.h"
#include "util/json_ptr.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

// The one level of subdirectories of the cache directory: digits, then the
// capital letters without 'W'. A file lives in the one its track id's hash
// picks.
inline constexpr std::string_view DISKCACHE_SUBDIRECTORIES = "0123456789ABCDEFGHIJKLMNOPQRSTUVXYZ";

// The file-name letter of a bitrate: "L", "M", "H", "X"; default "N".
const name_table<bitrate_t> &bitrate_letters();

// The ending of every resource file's name: a file below the cache's
// subdirectories with it is the cache's own, named as the cache names it or
// a stray.
inline constexpr std::string_view DISKCACHE_NAME_SUFFIX = ".sp";

// Whether a text may be a file name inside the cache directory: letters,
// digits and "-_." only, and no "..".
bool is_file_name_text(std::string_view text) noexcept;
// Whether a text may be one field of a resource file's name (a cache key, an
// item id): is_file_name_text without '-', the field separator.
bool is_name_field_text(std::string_view text) noexcept;

// "PART%04d": the item id of an audio part.
std::string diskcache_part_name(int32_t part);

// URL-safe Base64 with '=' padding, then every '-' as '%', so that the text
// never holds '-', the field separator of file names.
std::string encode_track_id(std::string_view track_id);
// The reverse; decoding stops at the first '=' or foreign character.
std::string decode_track_id(std::string_view encoded);

// The name of one resource file:
//   <provider>-<cache key>-<encoded track id>-<part>-<item>-<bitrate letter>.sp
// in the subdirectory <cache dir>/<letter of the track id's hash>/.
struct diskcache_name {
	// The empty name: no track id, an AUDIO_DATA key of provider NONE,
	// part -1, no item id. It is not valid.
	diskcache_name() = default;
	diskcache_name(const qarn_track_id &track_id, const qarn_track_full_resource_key &key, int32_t part,
		       std::string item_id);
	// Parses a file name; a text that is not one (also one whose part field
	// is not a plain decimal) gives the empty name.
	explicit diskcache_name(std::string_view file_name);

	std::string filename() const;
	// <directory>/<subdirectory>/<file name>; directory is used as given.
	std::string path(const std::string &directory) const;
	// <directory>/<subdirectory>/
	std::string directory(const std::string &directory) const;
	// The subdirectory letter as a one-character text.
	std::string subdirectory() const;
	// Audio: a provider, cache key, track id, item id and part >= 0; album
	// image: a track id; any other type: never.
	bool is_valid() const;
	void clear() { *this = diskcache_name(); }

	// The JSON form with "path" added, for the resource and status views.
	json_ptr to_json_with_path(const std::string &directory) const;

	// The same file: equal track ids, keys, parts and item ids.
	friend bool operator==(const diskcache_name &a, const diskcache_name &b) noexcept;

	qarn_track_id track_id;
	qarn_track_full_resource_key key;
	int32_t part = -1;
	std::string item_id;
};

// {"track_id", "key", "part", "item_id", "is_valid"}; texts as shown_text
// shows them.
void to_json(nlohmann::json &out, const diskcache_name &name);

} // namespace qarn
