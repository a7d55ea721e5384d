#pragma once

#include "util/panic.h"

#include <cstdint>
#include <string>

namespace qarn {

// The zone's play mode; the configuration writes it as "auto", "linear",
// "shuffle" or "smart_shuffle".
enum play_mode_setting : int32_t {
	PLAY_MODE_AUTO = 0,
	PLAY_MODE_LINEAR = 1,
	PLAY_MODE_SHUFFLE = 2,
	PLAY_MODE_SMART_SHUFFLE = 3,
};

// The mode's name as the configuration writes it. The session holds only
// the four modes: any other value is a broken invariant.
inline const char *play_mode_text(play_mode_setting mode)
{
	switch (mode) {
	case PLAY_MODE_AUTO:
		return "auto";
	case PLAY_MODE_LINEAR:
		return "linear";
	case PLAY_MODE_SHUFFLE:
		return "shuffle";
	case PLAY_MODE_SMART_SHUFFLE:
		return "smart_shuffle";
	}
	qarn_panic(QARN_FFL, "unknown play_mode_setting:" + std::to_string(static_cast<int32_t>(mode)) +
				     " and should never reach here");
}

} // namespace qarn
