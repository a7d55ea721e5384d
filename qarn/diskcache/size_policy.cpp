/*
 * Turns the configuration and a disk sample into the cache's byte limits. A ceiling in megabytes
 * is chosen first, the buffer is bounded by it, and both are clamped while being converted to
 * bytes. The limits are then plain arithmetic on those settings and the sample, with no state
 * kept, so they can be derived again for each new sample.
 */
#include "qarn/diskcache/size_policy.h"

#include "qarn/config.h"
#include "qarn/log/log.h"

#include <fmt/printf.h>

#include <algorithm>

namespace qarn {
namespace {

constexpr int64_t DISKCACHE_MIN_CEILING_MB = 256;
// A local level takes any number: a size setting is held to 2 EiB, so the
// sums and differences of the limits stay within 64 bits, and never below 0.
constexpr int64_t DISKCACHE_MAX_SETTING_MB = int64_t{1} << 41;

int64_t setting_bytes(int64_t mb) noexcept
{
	return std::clamp<int64_t>(mb, 0, DISKCACHE_MAX_SETTING_MB) * DISKCACHE_MB;
}

int64_t all_available_disk_space_mb(const qarn_config &config, const disk_sample &sample)
{
	const int64_t configured = config.get_int64("diskcache_max_mb", nullptr);
	if (configured > 0)
		QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
			.append_cstr("diskcache_max_mb is set to: ")
			.append_kv({"dcache_size", configured})
			.append_cstr(", but this platform wont care about this value as it is configure to use all "
				     "available diskspace");
	// With no free bytes in the sample the answer is 0 even if the cache holds data, and
	// ceiling_mb then takes its fallback.
	if (sample.info.available_bytes == 0)
		return 0;
	const int64_t mb = sample.total_available() / DISKCACHE_MB;
	QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
		.append_cstr("diskcache_max_mb is set to available disk space: ")
		.append_kv({"dcache_size", mb})
		.append_cstr(" mb");
	return mb;
}

int64_t ceiling_mb(const qarn_config &config, const disk_sample &sample)
{
	const int64_t hard = config.get_int64("diskcache_max_mb_hard", nullptr);
	if (hard > 0)
		return hard;
	int64_t mb = 0;
	if (config.get_bool("capabilities", "diskcache_max_mb", nullptr)) {
		mb = config.get_int64("diskcache_max_mb", nullptr);
		if (mb <= 0) {
			QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
				.append_cstr("Tried to fetch diskcache_max_mb setting but was set to: ")
				.append_kv({"dcache_size", mb})
				.append_cstr(", falling back to using all available disk space");
			mb = all_available_disk_space_mb(config, sample);
		}
	} else {
		mb = all_available_disk_space_mb(config, sample);
	}
	// A small value is not raised to the minimum but replaced: a configured 200, or 200 MB of
	// available space, becomes 8192.
	if (mb < DISKCACHE_MIN_CEILING_MB) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf(
				"Unable to get dcache_size (or value invalid: %lld mb), defaulting to 8GB", mb));
		mb = DISKCACHE_FALLBACK_MB;
	}
	return mb;
}

int64_t buffer_mb(const qarn_config &config, int64_t ceiling)
{
	const int64_t configured = config.get_int64("diskcache_buffer_mb", nullptr);
	// With a ceiling of 1000, a configured 300 becomes 250. A negative value passes through and is
	// raised to 0 by setting_bytes.
	if (configured > ceiling / 4) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("diskcache_buffer_mb little to big (%lld), changing to 1/4rd of (%lld)",
						    configured, ceiling));
		return ceiling / 4;
	}
	return configured;
}

} // namespace

// In MB, with max 1000, remain 100, buffer 200 and 900 available: allowed and effective are 800,
// the clean target 600, the overtransaction limit 700 and the trickle limit 500. Nothing is
// clamped, so a reserve larger than the available space gives negative limits.
size_limits derive_size_limits(const size_settings &settings, const disk_sample &sample) noexcept
{
	size_limits limits;
	limits.allowed_disk_space = sample.total_available() - settings.remain_bytes;
	limits.effective_max_bytes = std::min(settings.max_bytes, limits.allowed_disk_space);
	limits.clean_job_target_bytes = limits.effective_max_bytes - settings.buffer_bytes;
	limits.overtransaction_limit = limits.clean_job_target_bytes + settings.buffer_bytes / 2;
	limits.trickle_limit = limits.clean_job_target_bytes - settings.buffer_bytes / 2;
	return limits;
}

// For a ceiling of 4096 MB and a reserve of 1024 MB, half the difference is 1536 MB, which the cap
// cuts to 1024 MB.
int64_t low_disk_threshold(const size_settings &settings) noexcept
{
	return std::min((settings.max_bytes - settings.remain_bytes) / 2, DISKCACHE_LOW_THRESHOLD_MAX);
}

size_settings size_settings_from_config(const qarn_config &config, const disk_sample &sample)
{
	const int64_t mb = ceiling_mb(config, sample);
	// The values are positional and must follow the field order of size_settings: ceiling,
	// reserve, buffer.
	return {
		setting_bytes(mb),
		setting_bytes(config.get_int("diskcache_remain_mb", nullptr)),
		setting_bytes(buffer_mb(config, mb)),
	};
}

} // namespace qarn
