#pragma once

// The update cycle of the track database, the body of the periodic task
// "track_db::update_track": each run hands a batch of entries whose
// catalogue metadata is due to the batched track fetch and sets the next run
// itself, so that every entry is synced about once per full update cycle
// whatever the size of the database, and overdue entries go in quick
// succession.

#include "qarn/track/track_id.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace qarn {

class qarn_config;
class qarn_promise;
class qarn_task_interface;
class qarn_track_db_interface;

// Neither cycle is shorter than this, whatever the settings say: a zero or
// tiny cycle would have the task fetch the catalogue without pause.
inline constexpr duration_ns MIN_TRACK_UPDATE_CYCLE = 3600 * NS_PER_SEC;
// Nor longer than ten years, which keeps the arithmetic in range.
inline constexpr duration_ns MAX_TRACK_UPDATE_CYCLE = 10 * 365 * 86400 * NS_PER_SEC;
// The pace while overdue entries remain, and the shortest pause between runs.
inline constexpr duration_ns TRACK_UPDATE_MORE_DELAY = 2 * NS_PER_SEC;
// Ids per run.
inline constexpr int32_t TRACK_UPDATE_BATCH = 100;

// The two cycles, from "track_db_full_update_cycle_secs" (86400 when absent)
// and "track_db_boost_update_cycle_secs" (604800), each held within the
// bounds above; a value out of them is logged once per distinct value.
struct track_update_cycles {
	duration_ns full = 86400 * NS_PER_SEC;
	duration_ns boost = 604800 * NS_PER_SEC;

	static track_update_cycles from_config(const qarn_config &config);
};

// Runs per full cycle: 12 below 1200 entries, else one per 100 entries.
int32_t track_update_divisor(int32_t db_size) noexcept;

// The pause after a run: TRACK_UPDATE_MORE_DELAY while more overdue entries
// wait, else the full cycle shared out over the divisor's runs.
duration_ns track_update_next_run_in(int32_t db_size, bool more, const track_update_cycles &cycles) noexcept;

// Up to TRACK_UPDATE_BATCH ids: first those marked SYNC_DIRTY or synced
// longer than the boost cycle ago, then those synced longer than the full
// cycle ago. more: the first group alone filled the batch.
struct track_update_batch {
	std::vector<qarn_track_id> ids;
	bool more = false;
};

// What a run needs beyond the database; the module owns and fills them.
struct track_update_cycle_hooks {
	// The session's estimate of being online.
	std::function<bool()> is_online;
	// The lookups' choice of the due entries.
	std::function<track_update_batch(time_point_ns now, const track_update_cycles &cycles)> select;
	// Starts the batched track fetch of the ids under promise; its refusal
	// (no token, no country) is the run's result. The fetch it starts stays
	// alive until the next run starts another.
	std::function<ret_t(std::vector<qarn_track_id> ids, qarn_promise *promise, time_point_ns now)> fetch;
};

// One run. FAIL_READ_ONLY and FAIL_UNAVAILABLE (offline) leave the task's
// own period in place; every other run sets the next one through the task.
[[nodiscard]] ret_t run_track_update_cycle(qarn_track_db_interface &db, const track_update_cycles &cycles,
					   const track_update_cycle_hooks &hooks, qarn_task_interface *task,
					   qarn_promise *promise, time_point_ns now);

} // namespace qarn
