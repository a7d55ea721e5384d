/*
 * Keeps the cache's size account and decides from it whether writing and prefetching may go on.
 * Changes arrive as deltas through add_cache_size() or as whole subtotals through
 * set_cache_subtotals(), and the resulting estimate is compared with limits derived from the
 * settings and the last disk sample. mutex_ guards settings, sample and subtotals, while the
 * estimate and the read-only times are atomics read without it. Read-only mode is a separate
 * switch, which is_read_only() ends by itself after a while.
 */
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/log/log.h"
#include "qarn/port_unix.h"
#include "util/dir_walk.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <cerrno>

namespace qarn {
namespace {

// Counted from the moment the mode was entered; further set_read_only(true) calls do not extend
// it.
constexpr duration_ns READ_ONLY_RELEASE = 60 * NS_PER_SEC;
// The write device error stays raised at least this long.
constexpr duration_ns READ_ONLY_ERROR_HOLD = 1200 * NS_PER_SEC;
// A change beyond this, in either direction, makes add_cache_size() log a warning.
constexpr int64_t LARGE_SIZE_DELTA = 32 * DISKCACHE_MB;

} // namespace

size_settings qarn_diskcache::get_size_settings()
{
	const std::lock_guard lock(mutex_);
	return settings_;
}

disk_sample qarn_diskcache::get_disk_sample()
{
	const std::lock_guard lock(mutex_);
	return sample_;
}

size_limits qarn_diskcache::current_limits()
{
	// One lock covers both reads, so neither value can change between them.
	const std::lock_guard lock(mutex_);
	return derive_size_limits(settings_, sample_);
}

int64_t qarn_diskcache::get_max_bytes()
{
	return get_size_settings().max_bytes;
}

int64_t qarn_diskcache::get_min_remain_bytes()
{
	return get_size_settings().remain_bytes;
}

int64_t qarn_diskcache::get_cache_buffer_bytes()
{
	return get_size_settings().buffer_bytes;
}

int64_t qarn_diskcache::get_effective_max_bytes()
{
	return current_limits().effective_max_bytes;
}

int64_t qarn_diskcache::get_clean_job_target_bytes()
{
	return current_limits().clean_job_target_bytes;
}

bool qarn_diskcache::is_timeline_or_burst_prefetch_allowed()
{
	// The comparison is strict: an estimate equal to the limit already stops prefetching.
	return estimated_size_.load() < current_limits().overtransaction_limit;
}

bool qarn_diskcache::is_trickle_prefetch_allowed()
{
	return estimated_size_.load() < current_limits().trickle_limit;
}

bool qarn_diskcache::is_disk_critically_low()
{
	return get_disk_sample().total_available() < DISKCACHE_CRITICALLY_LOW_BYTES;
}

ret_t qarn_diskcache::update_disk_info(bool force)
{
	const time_point_ns now = steady_now();
	std::string directory;
	{
		const std::lock_guard lock(mutex_);
		// With the cache off the disk is not asked; info keeps its last figures.
		if (!enabled_) {
			sample_.time = now;
			sample_.synced_estimated_size = 0;
			return {};
		}
		// A time of 0 means that no sample was taken yet, so the first call gets through whatever
		// the clock reads.
		if (!force && sample_.time != 0 && now - sample_.time <= DISK_INFO_MAX_AGE)
			return {};
		directory = full_diskcache_dir_;
	}
	disk_info info;
	// The query runs on a copied directory without the lock, so other threads can read settings
	// and sample meanwhile.
	ret_t result = disk_info_source_(directory, info);
	// Denied access is logged and then counts as success; the sample is stored all the same.
	if (ret_code(result) == FAIL_ACCESS_DENIED) {
		QARN_LOG_FAILURE(result, LOG_CORVO, log_severity::ERROR);
		result.reset();
	}
	const std::lock_guard lock(mutex_);
	sample_.info = info;
	sample_.time = now;
	// Kept beside the disk figures it belongs to, because estimated_size_ may move on before the
	// next sample.
	sample_.synced_estimated_size = estimated_size_.load();
	return result;
}

ret_t qarn_diskcache::check_ok_to_write(int64_t amount)
{
	if (!enabled_)
		return QARN_RET(FAIL_UNAVAILABLE, "Diskcache disabled");
	if (ret_t updated = update_disk_info(false))
		return updated;
	const size_settings settings = get_size_settings();
	const disk_sample sample = get_disk_sample();
	const int64_t estimated = estimated_size_.load();
	// Reaching the limit counts as full: with max_bytes 1000 and amount 100, an estimate of 899
	// passes and 900 is refused.
	if (estimated >= settings.max_bytes - amount)
		return QARN_RET(FAIL_DISKCACHE_FULL, "estimated size too big: %lld >= %lld", estimated,
				settings.max_bytes - amount);
	// With total_available() 5000, an estimate of 900 and remain_bytes 4000, an amount of 99
	// passes and 100 is refused.
	if (amount + settings.remain_bytes >= sample.total_available() - estimated)
		return QARN_RET(FAIL_DISKCACHE_FULL, "available amount too small: %lld vs %lld",
				static_cast<int64_t>(sample.info.available_bytes), settings.remain_bytes);
	return {};
}

void qarn_diskcache::set_estimated_size(int64_t value)
{
	estimated_size_.exchange(value);
	QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
		.append_cstr("estimated size bytes: ")
		.append_kv({"estimated_total_size_bytes", value});
}

ret_t qarn_diskcache::compute_size(int32_t *file_count, int64_t *total_bytes)
{
	*file_count = 0;
	*total_bytes = 0;
	if (!enabled_)
		return {};
	recurse_tally tally;
	return recurse_directory(
		get_full_diskcache_dir(),
		[file_count, total_bytes](const std::string &path, const std::string &, const recurse_file_info &info,
					  bool *) -> ret_t {
			if (info.is_dir)
				return {};
			struct stat64 status;
			// A file that cannot be examined, perhaps deleted since the walk found it, is left out
			// of both totals and does not fail the count.
			if (qarn_stat(path, &status) != 0) {
				QARN_LOG(LOG_CORVO, log_severity::WARN)
					.append_string(fmt::sprintf("compute_size: Failed to stat '%s', ignoring (errno=%d)",
								    path, errno));
				return {};
			}
			++*file_count;
			*total_bytes += status.st_size;
			return {};
		},
		tally);
}

void qarn_diskcache::add_cache_size(resource_type type, int64_t delta)
{
	if (delta < -LARGE_SIZE_DELTA || delta > LARGE_SIZE_DELTA)
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("add_cache_size from: %lld with: %lld", estimated_size_.load(), delta));
	QARN_LOG(LOG_DISKCACHE, log_severity::DEBUG)
		.append_cstr("type: ")
		.append_kv({"diskcache_resource_type", resource_type_names().name_of(type)})
		.append_cstr(" delta: ")
		.append_kv({"diskcache_resource_type_delta", delta});
	int64_t estimated = 0;
	{
		// One lock keeps the subtotal and the estimate in step when the track
		// database and the cleaner move them at once.
		const std::lock_guard lock(mutex_);
		subtotals_[type] += delta;
		// fetch_add returns the value before the change, so delta is added once more to get the
		// new total for the log.
		estimated = estimated_size_.fetch_add(delta) + delta;
	}
	QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
		.append_cstr("estimated size bytes: ")
		.append_kv({"estimated_total_size_bytes", estimated});
}

void qarn_diskcache::set_cache_subtotals(const cache_subtotals &subtotals)
{
	int64_t sum = 0;
	{
		const std::lock_guard lock(mutex_);
		// Equal subtotals leave the estimate as it is.
		if (subtotals == subtotals_)
			return;
		subtotals_ = subtotals;
		for (const auto &[type, bytes] : subtotals_)
			sum += bytes;
	}
	// The estimate becomes the plain sum: 700 bytes of one type and 50 of another give 750.
	set_estimated_size(sum);
}

void qarn_diskcache::reset_registry()
{
	{
		const std::lock_guard lock(mutex_);
		subtotals_.clear();
	}
	set_estimated_size(0);
}

void qarn_diskcache::set_wiping(bool wiping)
{
	// During a wipe the configuration is not asked. Afterwards it decides, so ending a wipe does
	// not turn on a cache that is configured off.
	enabled_ = !wiping && app_->get_config().get_bool("diskcache", "enabled", nullptr);
}

void qarn_diskcache::record_deletion(const delete_log_entry &entry)
{
	delete_log_.add(entry, app_->get_config().get_int("diskcache_delete_log_size", nullptr));
}

ret_t qarn_diskcache::set_read_only(bool read_only, const std::string &cause, qarn_ffl ffl)
{
	const time_point_ns now = qarn_now();
	if (read_only) {
		time_point_ns since = read_only_since_.load();
		// Several threads may report a failure at once; the exchange succeeds for one of them,
		// which logs and raises the error, and the others return success.
		if (since > 0 || !read_only_since_.compare_exchange_strong(since, now))
			return {};
		const std::string place = ffl.to_string();
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Diskcache is now turned into read_only mode cause: %s ffl: %s", cause,
						    place));
		time_point_ns reported = 0;
		// This succeeds from 0 only, so a report time that was not cleared yet stays, and the hold
		// time counts from that first report.
		read_only_reported_since_.compare_exchange_strong(reported, now);
		if (error_set_ == nullptr)
			return {};
		return error_set_->set_error(DEVICE_ERROR_DISKCACHE_WRITE,
					     fmt::sprintf("cause: %s ffl: %s", cause, place));
	}
	time_point_ns since = read_only_since_.load();
	if (since > 0 && read_only_since_.compare_exchange_strong(since, 0))
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("Diskcache is now able to write files. cause: %s ffl: %s", cause,
						    ffl.to_string()));
	time_point_ns reported = read_only_reported_since_.load();
	// The error can outlast the mode: reported at 0 s and released at 60 s, it stays raised until
	// a set_read_only(false) call comes more than 1200 s after the report.
	if (reported <= 0 || now - reported <= READ_ONLY_ERROR_HOLD ||
	    !read_only_reported_since_.compare_exchange_strong(reported, 0))
		return {};
	if (error_set_ == nullptr)
		return {};
	return error_set_->do_clear_error(DEVICE_ERROR_DISKCACHE_WRITE, "");
}

bool qarn_diskcache::is_read_only(time_point_ns now)
{
	const time_point_ns since = read_only_since_.load();
	if (since <= 0)
		return false;
	// now must come from the clock of qarn_now(), whose time set_read_only() stored. Entered at
	// 100 s, the mode holds until just before 160 s.
	if (now < since + READ_ONLY_RELEASE)
		return true;
	const std::string cause =
		fmt::sprintf("More than %s have passed since last set", format_duration_seconds(READ_ONLY_RELEASE));
	// A failure to clear the device error is only logged; the mode has ended by then.
	QARN_LOG_FAILURE(set_read_only(false, cause, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	return false;
}

} // namespace qarn
