#pragma once

#include "qarn/track/image.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/resource_value.h"
#include "qarn/track/track.h"
#include "qarn/track/track_id.h"

#include <map>

namespace qarn {

// The full record of a track as the track database loads it into a
// caller's buffer: the fields its readers use so far.
struct qarn_track_full {
	// The index record it was loaded for; not owned, null in a new record.
	qarn_track *index_record = nullptr;
	qarn_track_id id;
	// The catalogue fills the first with the 800 x 800 cover.
	image images[2];
	// Ordered by key hash.
	std::map<qarn_track_full_resource_key, qarn_track_full_resource_value> resources;
};

} // namespace qarn
