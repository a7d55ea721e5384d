#pragma once

#include "qarn/collection/schedulable_source_interface.h"

#include <cstdint>

namespace qarn {

// The play queue as a schedulable source: its queued tracks are scheduled
// before the channel's own.
class qarn_queue_source_interface : public qarn_schedulable_source_interface {
public:
	virtual int32_t get_num_queued_tracks() const = 0;
};

} // namespace qarn
