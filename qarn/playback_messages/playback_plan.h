#pragma once

// The playback plan as the playback service sends it: items (tracks or
// announcements with their audio, settings and validity window), the
// current, previous and next positions, the version and the status.
// Durations are milliseconds on the wire and nanoseconds here; times are
// UTC texts on the wire. A reader throws the JSON library's error for the
// first value that breaks its rules (a missing key, a wrong type, a time
// that does not read, a list beyond wire::LIST_MAX); a writer writes every
// key, an absent member as null, and reads back as it was.
// Threads: plain values; no shared state.

#include "qarn/http/url.h"
#include "qarn/playback_client/playback_item_origin.h"
#include "util/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn {

struct next_index_option {
	int32_t index = 0;
	std::optional<time_point_ns> valid_from;
	std::optional<time_point_ns> valid_to;
};

struct playable_track {
	std::string id;
	duration_ns duration = 0;
	std::optional<std::string> title;
	std::optional<std::string> description;
	// Present with an empty record when the service sent no text.
	std::optional<http::url> image_url;
};

struct playable_announcement {
	std::string id;
	duration_ns duration = 0;
	std::optional<std::string> title;
	std::optional<std::string> description;
};

using playable = std::variant<playable_track, playable_announcement>;

struct playback_item_settings {
	int32_t volume = 0;
	float gain = 0;
};

struct playback_item {
	std::string id;
	playable what;
	// Where the audio is downloaded from.
	std::optional<http::url> resource;
	std::vector<next_index_option> next_index_options;
	std::optional<int32_t> previous_index;
	playback_item_settings settings;
	std::optional<time_point_ns> valid_from;
	std::optional<time_point_ns> valid_to;
	std::optional<playback_item_origin> origin;
};

struct playback_plan_status {
	bool paused = false;
	duration_ns progress = 0;
};

struct playback_plan {
	std::optional<int32_t> current_item_index;
	std::vector<next_index_option> next_item_index_options;
	std::optional<int32_t> previous_item_index;
	int32_t version = 0;
	std::vector<playback_item> items;
	std::optional<playback_plan_status> status;
};

// A plan with the time it arrived.
struct fetched_playback_plan {
	playback_plan plan;
	time_point_ns fetched_at = 0;
};

void to_json(nlohmann::json &out, const next_index_option &option);
void from_json(const nlohmann::json &in, next_index_option &option);
void to_json(nlohmann::json &out, const playable &what);
void from_json(const nlohmann::json &in, playable &what);
void to_json(nlohmann::json &out, const playback_item_settings &settings);
void from_json(const nlohmann::json &in, playback_item_settings &settings);
void to_json(nlohmann::json &out, const playback_item &item);
void from_json(const nlohmann::json &in, playback_item &item);
void to_json(nlohmann::json &out, const playback_plan_status &status);
void from_json(const nlohmann::json &in, playback_plan_status &status);
void to_json(nlohmann::json &out, const playback_plan &plan);
void from_json(const nlohmann::json &in, playback_plan &plan);
void to_json(nlohmann::json &out, const fetched_playback_plan &fetched);
void from_json(const nlohmann::json &in, fetched_playback_plan &fetched);

} // namespace qarn
