#pragma once

#include "util/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace qarn {

// The format of a run of PCM. It travels with every ring of samples and a
// node takes it up when its input reaches a marker (a track boundary).
struct qarn_sample_format {
	int32_t channels = 0;
	int32_t sample_rate = 0;
	// Linear factor the track gain node applies.
	float gain = 0.0f;
	std::string track_id;
	// Filled in by the playback module; 0 for tracks that must not be faded.
	duration_ns crossfade_length = 0;
	// Frames of the track that a crossfade mixed under the end of the one
	// before, ahead of the track's boundary: the track is heard that much
	// earlier than its boundary reaches the output. Set by the crossfade node.
	int64_t fade_in_frames = 0;

	bool operator==(const qarn_sample_format &) const = default;
};

// Sets "channels", "sample_rate", "gain" and "track_id" in out, which becomes
// an object if it is none; its other members stay.
void to_json(nlohmann::json &out, const qarn_sample_format &format);
// Reads the four members back; a missing one or one of the wrong type throws
// the JSON library's out_of_range (403) or type_error (302).
void from_json(const nlohmann::json &in, qarn_sample_format &format);

} // namespace qarn
