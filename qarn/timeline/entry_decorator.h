#pragma once

#include "qarn/timeline/timeline_entry.h"

namespace qarn {

// Marks each entry a future provider places, before the playback thread can
// see it; a future provider owns one or none.
class qarn_timeline_entry_decorator {
public:
	virtual ~qarn_timeline_entry_decorator() = default;

	// The caller holds the window's lock.
	virtual void decorate_entry(qarn_timeline_entry &entry) const = 0;
};

} // namespace qarn
