#pragma once

#include <cstdint>
#include <optional>

namespace qarn {

// Signed 64-bit nanoseconds. A time point counts from the Unix epoch on the
// wall clock corrected by the clock offset; 0 means "no time".
using time_point_ns = int64_t;
using duration_ns = int64_t;

constexpr duration_ns NS_PER_US = 1000;
constexpr duration_ns NS_PER_MS = 1000 * NS_PER_US;
constexpr duration_ns NS_PER_SEC = 1000 * NS_PER_MS;
constexpr duration_ns NS_PER_MINUTE = 60 * NS_PER_SEC;
constexpr duration_ns NS_PER_HOUR = 60 * NS_PER_MINUTE;
constexpr duration_ns NS_PER_DAY = 24 * NS_PER_HOUR;

constexpr double to_seconds(duration_ns d) noexcept
{
	return static_cast<double>(d) / NS_PER_SEC;
}

// Seconds read from outside (a reply, a stored record) as nanoseconds, whole
// seconds exactly and a fraction to the nearest nanosecond; none for a value
// that is not finite or that 64-bit nanoseconds cannot hold.
std::optional<duration_ns> seconds_to_ns(double seconds) noexcept;

// The wall clock plus the process-wide clock offset; no lock, no allocation.
time_point_ns qarn_now() noexcept;

// The monotonic clock, for deadlines.
time_point_ns steady_now() noexcept;

duration_ns get_clock_offset() noexcept;
void set_clock_offset(duration_ns offset) noexcept;

// The offset that makes qarn_now() equal target at this instant.
duration_ns clock_offset_to(time_point_ns target) noexcept;

time_point_ns steady_to_system_time(time_point_ns steady) noexcept;
time_point_ns system_to_steady_time(time_point_ns system) noexcept;

// Sleeps the whole duration, even across signals; nothing for d <= 0.
void qarn_sleep(duration_ns d) noexcept;

} // namespace qarn
