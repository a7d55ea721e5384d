#pragma once

// A playback plan as the loopback back end's playback service sends it: its
// items, each one track of the catalogue played whole, and the service's
// world section of one session (tools/backend/services/playback.py) that
// plays it.

#include "util/nlohmann_json.h"

#include <cstdint>
#include <string>

namespace qarn::test {

inline nlohmann::json plan_item(const std::string &id, const std::string &track, int64_t duration_ms,
				nlohmann::json next = nlohmann::json::array())
{
	return {{"id", id},
		{"validFrom", nullptr},
		{"validTo", nullptr},
		{"previousIndex", nullptr},
		{"reportedError", nullptr},
		{"nextIndexOptions", std::move(next)},
		{"playable",
		 {{"__typename", "PlayableTrack"},
		  {"id", track},
		  {"durationMs", duration_ms},
		  {"title", track},
		  {"description", nullptr},
		  {"imageUrl", nullptr}}},
		{"resource", {{"__typename", "PlayableResourceAudioOggVorbis"}, {"downloadUrl", "https://cdn.example/" + track}}},
		{"settings", {{"volume", 100}, {"gain", 0}, {"trimStart", nullptr}, {"trimEnd", nullptr}, {"crossfade", nullptr}}},
		{"origin", {{"__typename", "ManuallyQueuedOrigin"}}}};
}

// Version 1, its first item the current one.
inline nlohmann::json plan_of(nlohmann::json items)
{
	return {{"id", "plan-1"},
		{"version", 1},
		{"previousItemIndex", nullptr},
		{"currentItemIndex", 0},
		{"nextItemIndexOptions", nlohmann::json::array()},
		{"status", nullptr},
		{"items", std::move(items)}};
}

// Session "session-1" of client "client-1", in linear order, playing plan
// from the playlist playlist_id.
inline nlohmann::json playback_service_playing(nlohmann::json plan, const std::string &playlist_id)
{
	return {{"client_id", "client-1"},
		{"tokens", nlohmann::json::array()},
		{"session",
		 {{"id", "session-1"},
		  {"settings", {{"id", "settings-1"}, {"playbackOrder", "LINEAR"}, {"availablePlaybackOrders", {"LINEAR"}}}},
		  {"playingFrom", {{"__typename", "PlaylistSource"}, {"id", playlist_id}}},
		  {"playbackPlan", std::move(plan)}}}};
}

} // namespace qarn::test
