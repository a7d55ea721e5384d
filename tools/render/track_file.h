#pragma once

// One track file given to the render host: its bytes and what the player
// needs to know of it before it plays.

#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn::render {

struct track_file {
	// The file name without ".ogg".
	std::string id;
	std::string path;
	std::vector<uint8_t> bytes;
	duration_ns duration = 0;
	int32_t sample_rate = 0;
	int32_t channels = 0;
	// LUFS, from the Vorbis comment LOUDNESS; none without one.
	std::optional<double> loudness;
};

// The largest file the cache's audio header can describe.
inline constexpr size_t MAX_TRACK_BYTES = 256 * 1024 * 1024;

// Reads and decodes the whole file. FAIL_NOT_FOUND when it cannot be read,
// FAIL_BAD_DATA when it is no Ogg Vorbis or its LOUDNESS is no number,
// FAIL_PARAM when its name makes no track id.
[[nodiscard]] ret_t read_track_file(const std::string &path, track_file &out);

// The LUFS value of a LOUDNESS comment: a finite number in a plausible range.
[[nodiscard]] ret_t parse_loudness(const std::string &text, double &out);

} // namespace qarn::render
