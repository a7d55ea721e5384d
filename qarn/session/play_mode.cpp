#include "qarn/session/play_mode.h"

namespace qarn {

std::vector<play_mode_setting> available_play_modes()
{
	return {PLAY_MODE_AUTO, PLAY_MODE_SHUFFLE, PLAY_MODE_LINEAR, PLAY_MODE_SMART_SHUFFLE};
}

} // namespace qarn
