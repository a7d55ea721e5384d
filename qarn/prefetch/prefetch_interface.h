#pragma once

#include "qarn/module.h"
#include "qarn/prefetch/prefetch_outcome.h"
#include "qarn/track/track_id.h"
#include "qarn/track_db/prefetch_entry.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>

namespace qarn {

// The prefetch planner (id 18) as the playback module, the disk cache and
// the cleaner reach it.
class qarn_prefetch_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_PREFETCH;
	using qarn_module_instance::qarn_module_instance;

	// Playback thread: true when a download may start now; the prepared
	// entry has then become the current one. Never waits for a lock.
	virtual bool try_get_next_track(time_point_ns now) = 0;
	// Any thread: a copy of the entry being downloaded.
	virtual qarn_prefetch_entry get_current_entry() = 0;
	// Application loop: the engine finished the download of track_id.
	[[nodiscard]] virtual ret_t done(const qarn_track_id &track_id, const prefetch_outcome &outcome) = 0;
	virtual void clear_current_entry() = 0;
	// Wall-clock time of the last successful download; 0 for none.
	virtual time_point_ns get_last_time_completed() = 0;
	// Caps the cache-rotation allotment by the disk cache's current clean
	// target; returns the new allotment in bytes.
	virtual int64_t update_cache_rotation_allotment() = 0;
	// The track of the entry being downloaded now; empty when none is.
	qarn_track_id get_current_track_id() { return get_current_entry().track_id; }
};

} // namespace qarn
