#pragma once

#include "qarn/collection/schedulable_source_interface.h"

#include <cstdint>

namespace qarn {

// The play queue as a schedulable source: its queued tracks are scheduled
// before the channel's own. The source base is shared (virtual) with the
// common source implementation.
class qarn_queue_source_interface : public virtual qarn_schedulable_source_interface {
public:
	// Queued tracks the scheduler can still take.
	virtual int32_t get_num_queued_tracks() const = 0;
};

} // namespace qarn
