#pragma once

#include "qarn/timeline/timeline_entries.h"
#include "qarn/timeline/timeline_entry.h"

namespace qarn {

// Marks every entry of a new future; a future provider owns one or none.
class qarn_timeline_entry_decorator {
public:
	virtual ~qarn_timeline_entry_decorator() = default;

	// The caller holds the window's lock.
	void decorate_entries(qarn_timeline_entries &entries) const
	{
		for (qarn_timeline_entry &entry : entries)
			decorate_entry(entry);
	}
	virtual void decorate_entry(qarn_timeline_entry &entry) const = 0;
};

} // namespace qarn
