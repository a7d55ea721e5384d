#pragma once

// Why a playback item plays, as the remote playback service says it.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <variant>

namespace qarn {

class PlaybackOrigin;

struct origin_manually_queued {
	friend bool operator==(const origin_manually_queued &, const origin_manually_queued &) = default;
};
struct origin_playlist {
	std::string id;
	friend bool operator==(const origin_playlist &, const origin_playlist &) = default;
};
struct origin_schedule {
	std::string id;
	std::string playlist_id;
	friend bool operator==(const origin_schedule &, const origin_schedule &) = default;
};
struct origin_smart_shuffle {
	friend bool operator==(const origin_smart_shuffle &, const origin_smart_shuffle &) = default;
};

// The alternatives are numbered like the members 1 to 4 of PlaybackOrigin.
using playback_item_origin =
	std::variant<origin_manually_queued, origin_playlist, origin_schedule, origin_smart_shuffle>;

// The object form of the views, named by the GraphQL types:
// {"__typename": "ScheduleSourceOrigin", "id": ..., "slot": {"playlist": {"id": ...}}}.
void to_json(nlohmann::json &out, const playback_item_origin &origin);
// The service's "origin" object: "ManuallyQueuedOrigin", "PlaylistOrigin",
// "ScheduleOrigin", "SmartShuffleOrigin", and the view's own names for
// playlists and schedules, so a written origin reads back. Throws the JSON
// library's errors (302 for an unknown name); origin is set only on success.
void from_json(const nlohmann::json &in, playback_item_origin &origin);

// Sets exactly the member of the alternative.
void origin_to_data(const playback_item_origin &origin, PlaybackOrigin &out);
// Nothing when no member is set; an absent id reads as empty text.
std::optional<playback_item_origin> origin_from_data(const PlaybackOrigin &in);

} // namespace qarn
