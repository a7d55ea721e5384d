#pragma once

#include "qarn/module.h"
#include "qarn/playback_event/playback_event_container.h"
#include "qarn/timeline/timeline_entries.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qarn {

// The timeline module (id 14) as the playback module, the scheduler, the
// scrobbler and the views reach it. "Caller holds the timeline lock" means
// the lock of get_entries(), which the operation does not take itself.
class qarn_timeline_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_TIMELINE;
	using qarn_module_instance::qarn_module_instance;

	// Empties the window (first position 1000, the configured capacity).
	virtual void clear() = 0;
	// Caller holds the timeline lock. With notify, a change marks the
	// session dirty. FAIL_NO_TRACK_FOUND without entry.
	virtual ret_t flag_entry(int32_t pos, timeline_flag set, timeline_flag clear, bool notify) = 0;
	// Caller holds the timeline lock. Always succeeds; odd jumps are logged.
	virtual ret_t update_played_time(int32_t pos, duration_ns played_time, qarn_ffl ffl) = 0;
	// Caller holds the timeline lock. FAIL_NOT_FOUND without entry.
	virtual ret_t add_playback_event_to_entry(int32_t pos, std::unique_ptr<qarn_playback_event> event) = 0;
	// Any thread: the events of no entry have a mutex of their own.
	virtual ret_t add_orphan_playback_event(std::unique_ptr<qarn_playback_event> event) = 0;
	virtual qarn_timeline_entries &get_entries() = 0;
	virtual const qarn_timeline_entries &get_entries() const = 0;
	// The stored entries still to be reported, topped up first when empty.
	virtual qarn_timeline_entries &get_unscrobbled_entries() = 0;
	// Caller holds the timeline lock. When the stored window is full and
	// records wait behind it, moves its pending entries that match behind
	// them; the number moved.
	virtual int32_t requeue_unscrobbled_entries(const std::function<bool(const qarn_timeline_entry &)> &which) = 0;
	virtual qarn_playback_event_container get_pending_orphan_playback_events() = 0;
	virtual qarn_playback_event_container get_orphan_playback_events() = 0;
	virtual void set_orphan_playback_events_scrobble_status(const std::vector<int32_t> &ids,
								 scrobble_status_t status) = 0;
	// Caller holds the timeline lock. Moves the entry's start to t and the
	// later entries with it. FAIL without entry.
	virtual ret_t set_playtime(int32_t pos, time_point_ns t) = 0;
	// Caller holds the timeline lock. Prepares the entries for a new engine:
	// the entry that was playing is closed with a stop event and Quit.
	virtual void playback_reset() = 0;
};

// A WARN record (tag playback) of why playback left a track.
void log_timeline_reason(const char *reason, const qarn_track_id &track_id, qarn_ffl ffl, double track_pos);

} // namespace qarn
