#pragma once

#include <cstdint>
#include <vector>

namespace qarn {

// The zone's play mode; the configuration writes it as "auto", "linear",
// "shuffle" or "smart_shuffle".
enum play_mode_setting : int32_t {
	PLAY_MODE_AUTO = 0,
	PLAY_MODE_LINEAR = 1,
	PLAY_MODE_SHUFFLE = 2,
	PLAY_MODE_SMART_SHUFFLE = 3,
};

// The modes the zone may be set to when the playback plan offers no list of
// its own, in the order they are offered.
std::vector<play_mode_setting> available_play_modes();

} // namespace qarn
