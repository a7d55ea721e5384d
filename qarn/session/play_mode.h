#pragma once

#include "qarn/interfaces/play_mode.h"

#include <vector>

namespace qarn {

// The modes the zone may be set to when the playback plan offers no list of
// its own, in the order they are offered.
std::vector<play_mode_setting> available_play_modes();

} // namespace qarn
