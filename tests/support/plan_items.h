#pragma once

// A playback plan's item as the loopback back end's playback service sends
// it: one track of the catalogue, played whole, its next-item options given.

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

} // namespace qarn::test
