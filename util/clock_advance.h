#pragma once

#include "util/clock.h"

namespace qarn {

// Moves qarn_now() and steady_now() forward together by d (> 0): a host that
// plays faster than real time runs the player's clocks at the pace of its
// audio. Never called on the device, where both clocks read the system's.
void advance_clocks(duration_ns d) noexcept;

} // namespace qarn
