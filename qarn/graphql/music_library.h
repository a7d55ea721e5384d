#pragma once

// One page of an account's music library as the "MusicLibrary" reply gives
// it, for library browsing by the host and the web interface. Plain values:
// an empty optional is a null in the reply (or, for the two halves of the
// library, a member the query did not ask for).

#include "util/ret_value.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// Scoped: other numberings of play orders use the same words.
enum class playback_mode_t : int32_t {
	LINEAR = 0,
	SHUFFLE = 1,
};

// "linear" or "shuffle".
std::string_view playback_mode_name(playback_mode_t mode) noexcept;
// LINEAR (the first row) for anything but the JSON string "shuffle".
playback_mode_t playback_mode_from_json(const nlohmann::json &value) noexcept;

struct qarn_page_info {
	bool has_next_page = false;
	std::optional<std::string> end_cursor;
};

struct qarn_library_image_sizes {
	std::optional<std::string> teaser;
};

struct qarn_library_image {
	std::optional<qarn_library_image_sizes> sizes;
};

struct qarn_library_display {
	std::optional<qarn_library_image> image;
};

struct qarn_playlist_presets {
	playback_mode_t playback_mode = playback_mode_t::LINEAR;
};

struct qarn_playlist_track_statistics {
	std::optional<int32_t> total;
};

struct qarn_library_playlist {
	std::string id;
	std::string name;
	std::string present_as;
	std::string snapshot;
	qarn_playlist_presets presets;
	std::optional<qarn_library_display> display;
	std::optional<qarn_playlist_track_statistics> track_statistics;
};

struct qarn_library_schedule {
	std::string id;
	std::string name;
	std::optional<qarn_library_display> display;
};

struct qarn_playlist_edge {
	std::optional<qarn_library_playlist> node;
};

struct qarn_schedule_edge {
	std::optional<qarn_library_schedule> node;
};

struct qarn_playlist_connection {
	qarn_page_info page_info;
	std::vector<qarn_playlist_edge> edges;
};

struct qarn_schedule_connection {
	qarn_page_info page_info;
	std::vector<qarn_schedule_edge> edges;
};

struct qarn_music_library {
	std::optional<qarn_playlist_connection> playlists;
	std::optional<qarn_schedule_connection> schedules;
};

// Fills an empty library from the reply's "musicLibrary" value; a value that
// is not an object leaves it empty. The first member that is missing or of
// the wrong type fails the whole read with FAIL_PARSE_ERROR naming the JSON
// library's complaint; the library is then left empty.
ret_t read_music_library(const nlohmann::json &music_library, qarn_music_library &library);

// The same from the reply's "data": data.account.musicLibrary, which must be
// there under objects.
ret_t read_music_library_data(const nlohmann::json &data, qarn_music_library &library);

} // namespace qarn
