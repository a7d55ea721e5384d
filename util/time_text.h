#pragma once

#include "util/clock.h"

#include <string>

namespace qarn {

// "%.4f seconds" of the duration: 1.5000 seconds, -0.2500 seconds.
std::string format_duration_seconds(duration_ns d);

// "UTC:Sat Aug  2 13:21:52 2014"; the empty text for time 0.
std::string format_time_utc(time_point_ns t);

} // namespace qarn
