#pragma once

#include "qarn/port_unix.h"
#include "util/clock.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qarn {

class qarn_config;

constexpr int64_t DISKCACHE_MB = int64_t{1} << 20;
// Below this much space for the cache (free plus what it holds) the disk
// counts as critically low.
constexpr int64_t DISKCACHE_CRITICALLY_LOW_BYTES = 256 * DISKCACHE_MB;
// The ceiling used when no usable one can be had from the settings or the disk.
constexpr int64_t DISKCACHE_FALLBACK_MB = 8192;
constexpr int64_t DISKCACHE_LOW_THRESHOLD_MAX = int64_t{1} << 30;
// A disk sample older than this is refreshed on the write path.
constexpr duration_ns DISK_INFO_MAX_AGE = 300 * NS_PER_SEC;

// Where the disk figures come from: get_disk_info of the platform, or a
// test's own.
using disk_info_source = std::function<ret_t(const std::string &path, disk_info &info)>;

// The size settings, in bytes.
struct size_settings {
	int64_t max_bytes = 0;
	int64_t remain_bytes = 0;
	int64_t buffer_bytes = 0;
};

// The last disk sample and the cache's estimated size at that moment.
struct disk_sample {
	disk_info info;
	time_point_ns time = 0;
	int64_t synced_estimated_size = 0;

	// The space the cache may occupy: free space plus what the cache held.
	int64_t total_available() const noexcept
	{
		return static_cast<int64_t>(info.available_bytes) + synced_estimated_size;
	}
};

// The limits derived from the settings and the sample.
struct size_limits {
	int64_t allowed_disk_space = 0;
	int64_t effective_max_bytes = 0;
	// The size the cleaner cleans down to.
	int64_t clean_job_target_bytes = 0;
	int64_t overtransaction_limit = 0;
	int64_t trickle_limit = 0;
};

size_limits derive_size_limits(const size_settings &settings, const disk_sample &sample) noexcept;

// The total below which the low-disk device error is raised: half of the
// ceiling less the reserve, at most 1 GiB.
int64_t low_disk_threshold(const size_settings &settings) noexcept;

// The settings from the configuration and the sample: the hard ceiling when
// set, else diskcache_max_mb when the platform honours it and it is
// positive, else all the space available; a ceiling below 256 MB that was
// not set hard becomes 8 GiB. The buffer is at most a quarter of the ceiling.
size_settings size_settings_from_config(const qarn_config &config, const disk_sample &sample);

} // namespace qarn
