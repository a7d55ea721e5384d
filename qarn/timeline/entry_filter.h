#pragma once

// Which timeline entries a question is about: the playback plan asks the
// scrobbler whether its own entries still wait to be reported.
// Threads: whoever holds the lock of the window the entries lie in.

#include "qarn/timeline/timeline_entry.h"

namespace qarn {

class qarn_timeline_entry_filter {
public:
	virtual ~qarn_timeline_entry_filter() = default;
	virtual bool matches(const qarn_timeline_entry &entry) const = 0;
};

// The entries built from the playback plan.
class qarn_timeline_entry_vesk_filter final : public qarn_timeline_entry_filter {
public:
	bool matches(const qarn_timeline_entry &entry) const override
	{
		return qarn_timeline_entry_data_vesk_accessor::has_vesk_data(entry);
	}
};

} // namespace qarn
