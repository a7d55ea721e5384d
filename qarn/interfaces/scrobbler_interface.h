#pragma once

#include "qarn/interfaces/module_id.h"
#include "util/clock.h"

namespace qarn {

class qarn_timeline_entry_filter;

// The scrobbler (id 36) as other modules read it.
class qarn_scrobbler_interface {
public:
	static constexpr module_id module_slot = MODULE_SCROBBLER;
	virtual ~qarn_scrobbler_interface() = default;

	// Of the last successful scrobble; 0 when there was none. Any thread.
	virtual time_point_ns get_last_successful_scrobble_time() = 0;

	// Whether an entry the filter matches still waits to be reported, in
	// the timeline or among the stored entries; the playback plan defers a
	// new plan while its own entries do. Application thread; takes the
	// timeline lock.
	virtual bool has_pending_scrobbles(const qarn_timeline_entry_filter &filter) = 0;
};

} // namespace qarn
