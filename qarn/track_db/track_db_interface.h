#pragma once

#include "qarn/module.h"
#include "qarn/track/content_type.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/track_id.h"

#include <cstdint>

namespace qarn {

// The track database (id 15) as the disk cache reaches it. Called on the
// application loop only: the disk cache posts its notices there.
class qarn_track_db_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_TRACK_DB;
	using qarn_module_instance::qarn_module_instance;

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
