#pragma once

// The play mode's text form. Any thread.

#include "qarn/interfaces/play_mode.h"
#include "util/ret_value.h"

#include <string>
#include <vector>

namespace qarn {

// "auto", "linear", "shuffle" or "smart_shuffle"; any other value is a
// broken invariant.
const char *to_string_play_mode_setting(play_mode_setting mode);

// An exact, case-sensitive match of one of the four texts; otherwise
// FAIL_PARSE_ERROR, leaving out untouched.
[[nodiscard]] ret_t parse_play_mode(const std::string &text, play_mode_setting &out);

// The modes the zone may be set to when the playback plan offers no list of
// its own, in the order they are offered.
std::vector<play_mode_setting> available_play_modes();

// A stored or received number as a mode: 1 to 3 as they are, anything else
// auto.
play_mode_setting play_mode_from_number(int32_t number) noexcept;

} // namespace qarn
