#pragma once

#include "qarn/track/track_id.h"
#include "util/clock.h"

namespace qarn {

// One track of a collection. immediate: a timeline entry made from it gets
// the Immediate flag (only the queue sets it).
struct collection_entry {
	qarn_track_id track_id;
	bool immediate = false;
};

// A track as the fetcher hands it over: the entry and its duration.
struct fetched_track {
	collection_entry entry;
	duration_ns duration = 0;
};

} // namespace qarn
