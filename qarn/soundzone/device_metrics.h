#pragma once

// The device metrics the sound zone posts to the back end: disk, cache and
// cached music figures and the last completed download. A value type.

#include "util/clock.h"
#include "util/json_ptr.h"

#include <cstdint>

namespace qarn {

struct device_metrics {
	int64_t disk_free_mb = 0;
	int64_t disk_total_mb = 0;
	int64_t disk_used_mb = 0;
	int64_t max_cache_mb = 0;
	int64_t cached_minutes = 0;
	time_point_ns last_time_download_completed = 0;
	time_point_ns iso8601_updated_at = 0;

	// The body of the post, times as 14 digits of UTC; the static network
	// settings the back end asks for are always empty here.
	json_ptr to_json() const;
};

// Bytes to whole MiB, rounding toward zero.
constexpr int64_t bytes_to_mb(int64_t bytes) noexcept
{
	return bytes / 1048576;
}

// Cached play time in seconds to whole minutes, rounding toward zero.
int64_t seconds_to_minutes(double seconds) noexcept;

} // namespace qarn
