#pragma once

#include "util/clock.h"

namespace google::protobuf {
class Duration;
class Timestamp;
}

namespace qarn {

// Exact conversions between the player's nanosecond values and the stored
// forms. A time point keeps its nanoseconds in 0..999999999 (seconds rounded
// down); a span keeps the sign of its seconds in its nanoseconds. Reading
// saturates at the limits of 64-bit nanoseconds, so a damaged record cannot
// overflow; an absent field reads as 0.
void to_timestamp(time_point_ns t, google::protobuf::Timestamp &out) noexcept;
time_point_ns from_timestamp(const google::protobuf::Timestamp &in) noexcept;
void to_duration(duration_ns d, google::protobuf::Duration &out) noexcept;
duration_ns from_duration(const google::protobuf::Duration &in) noexcept;

} // namespace qarn
