#pragma once

#include "qarn/module.h"
#include "qarn/track/content_type.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/track_id.h"
#include "qarn/track/track.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>

namespace qarn {

// The track database (module "track_db", id 15) as the disk cache, the
// timeline and others reach it. Application loop only: the disk cache posts
// its notices there.
class qarn_track_db_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_TRACK_DB;
	using qarn_module_instance::qarn_module_instance;

	// FAIL_NOT_FOUND "Track uri '%s' was not found in track_db index", and a
	// null record. A record stays valid until the database next changes.
	virtual ret_t get(const qarn_track_id &id, qarn_track **out) = 0;
	// The JSON view of the record; with a null record, of the one at index.
	virtual json_ptr track_to_json(const qarn_track *track, int32_t index) = 0;

	// A part of a rendition is now cached whole, in a file of size bytes.
	virtual ret_t set_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
				  int32_t part_index, int32_t total_parts, int32_t size, content_type_t content_type) = 0;
	// The part's file is gone or is being written anew.
	virtual ret_t clear_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
				    int32_t part_index) = 0;
	// The total play time of the cached tracks, in seconds.
	virtual double offline_duration_secs() = 0;
};

} // namespace qarn
