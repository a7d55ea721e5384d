#pragma once

#include "qarn/module.h"
#include "qarn/track/track.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>

namespace qarn {

// The track database (module "track_db", id 15) as other modules look
// tracks up. Application thread only.
class qarn_track_db_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_TRACK_DB;
	using qarn_module_instance::qarn_module_instance;

	// FAIL_NOT_FOUND "Track uri '%s' was not found in track_db index", and a
	// null record. A record stays valid until the database next changes.
	virtual ret_t get(const qarn_track_id &id, qarn_track **out) = 0;
	// The JSON view of the record; with a null record, of the one at index.
	virtual json_ptr track_to_json(const qarn_track *track, int32_t index) = 0;
};

} // namespace qarn
