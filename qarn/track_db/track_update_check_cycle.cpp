/*
 * Decides how often the periodic update task runs and carries out one run of it.
 * run_track_update_cycle asks the select hook for the due ids, works out the next pause from the
 * database's size and the cycles, sets it on the task and only then hands the ids to the fetch
 * hook. The cycles are read from the settings and held within fixed bounds first.
 */
#include "qarn/track_db/track_update_check_cycle.h"

#include "qarn/config.h"
#include "qarn/log/log.h"
#include "qarn/log/log_entry.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/track_db/track_db_interface.h"

#include <fmt/printf.h>

#include <atomic>

namespace qarn {
namespace {

// The setting in seconds, held within the bounds; a value outside them is
// logged the first time it is seen.
duration_ns cycle_setting(const qarn_config &config, const char *key, int64_t fallback_secs,
			  std::atomic<int64_t> &last_refused)
{
	const int64_t secs = config.get_int64(key, nullptr, fallback_secs);
	const int64_t min_secs = MIN_TRACK_UPDATE_CYCLE / NS_PER_SEC;
	const int64_t max_secs = MAX_TRACK_UPDATE_CYCLE / NS_PER_SEC;
	// Multiplied only once within the bounds, so a huge setting cannot overflow the nanoseconds.
	if (secs >= min_secs && secs <= max_secs)
		return secs * NS_PER_SEC;
	const int64_t used = secs < min_secs ? min_secs : max_secs;
	if (last_refused.exchange(secs) != secs)
		QARN_LOG(LOG_TRACKDB, log_severity::WARN)
			.append_string(fmt::sprintf("\"%s\": %lld is out of %lld..%lld seconds, using %lld", key,
						    static_cast<long long>(secs), static_cast<long long>(min_secs),
						    static_cast<long long>(max_secs), static_cast<long long>(used)));
	return used * NS_PER_SEC;
}

} // namespace

track_update_cycles track_update_cycles::from_config(const qarn_config &config)
{
	// Never a value a setting can hold, so the first refusal is logged.
	static std::atomic<int64_t> full_refused{INT64_MIN};
	// A slot of its own: with one shared, two settings both at 60 would log only the first.
	static std::atomic<int64_t> boost_refused{INT64_MIN};
	track_update_cycles cycles;
	cycles.full = cycle_setting(config, "track_db_full_update_cycle_secs", 86400, full_refused);
	cycles.boost = cycle_setting(config, "track_db_boost_update_cycle_secs", 604800, boost_refused);
	return cycles;
}

int32_t track_update_divisor(int32_t db_size) noexcept
{
	// The branches meet at 1200, where 1200 / 100 is 12 too; below it the divisor stays above
	// zero.
	return db_size < 1200 ? 12 : db_size / TRACK_UPDATE_BATCH;
}

duration_ns track_update_next_run_in(int32_t db_size, bool more, const track_update_cycles &cycles) noexcept
{
	if (more)
		return TRACK_UPDATE_MORE_DELAY;
	// A full cycle of 86400 seconds over 5000 entries is 86400 / 50, a run every 1728 seconds; at
	// 5000000 entries the share is 1.728 seconds and is raised to 2.
	const duration_ns share = cycles.full / track_update_divisor(db_size);
	return share < TRACK_UPDATE_MORE_DELAY ? TRACK_UPDATE_MORE_DELAY : share;
}

ret_t run_track_update_cycle(qarn_track_db_interface &db, const track_update_cycles &cycles,
			     const track_update_cycle_hooks &hooks, qarn_task_interface *task, qarn_promise *promise,
			     time_point_ns now)
{
	if (db.is_read_only())
		return QARN_RET(FAIL_READ_ONLY, "Track DB is read-only, cannot fetch contents");
	if (!hooks.is_online || !hooks.is_online())
		return QARN_RET(FAIL_UNAVAILABLE, "Offline state can not update the track info");

	const int32_t db_size = db.get_track_count();
	track_update_batch batch = hooks.select ? hooks.select(now, cycles) : track_update_batch{};
	const duration_ns next = track_update_next_run_in(db_size, batch.more, cycles);
	if (batch.more)
		QARN_LOG(LOG_TRACKDB, log_severity::NOTICE)
			.append_cstr("More tracks in track db are out-of-sync or about to out-of-sync within ")
			.append_kv(make_log_kv(cycles.boost))
			.append_cstr(" and will sync track_db in ")
			.append_kv(make_log_kv(TRACK_UPDATE_MORE_DELAY));
	// Set before the returns below, so an empty batch or a refused fetch still paces the next run.
	if (task != nullptr)
		task->set_next_period(next);
	if (batch.ids.empty())
		return {};
	if (!hooks.fetch)
		return QARN_RET(FAIL_UNAVAILABLE, "No track fetch to update %zu tracks", batch.ids.size());
	return hooks.fetch(std::move(batch.ids), promise, now);
}

} // namespace qarn
