#pragma once

#include "qarn/collection/schedulable_collection_interface.h"
#include "util/clock.h"

namespace qarn {

// A track as the fetcher hands it over: the entry and its duration.
struct fetched_track {
	collection_entry entry;
	duration_ns duration = 0;
};

} // namespace qarn
