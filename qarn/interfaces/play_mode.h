#pragma once

#include <cstdint>

namespace qarn {

// The zone's play mode; the configuration writes it as "auto", "linear",
// "shuffle" or "smart_shuffle".
enum play_mode_setting : int32_t {
	PLAY_MODE_AUTO = 0,
	PLAY_MODE_LINEAR = 1,
	PLAY_MODE_SHUFFLE = 2,
	PLAY_MODE_SMART_SHUFFLE = 3,
};

} // namespace qarn
