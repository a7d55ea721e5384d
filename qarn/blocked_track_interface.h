#pragma once

#include "qarn/module.h"
#include "qarn/track/track_id.h"
#include "util/ret_value.h"

#include <json-c/json_object.h>

#include <string>
#include <vector>

namespace qarn {

// One track of the zone's blocked set as the web interface shows it.
struct blocked_entry_info {
	std::string track_id;
	bool blocked = false;
	std::vector<std::string> reasons;
	std::string play_from;
};

// The blocked-tracks module (id 30) as the track database's playability
// check, the push channel and the web interface reach it. Application loop
// only. A change fires TRACK_BLOCKED or TRACK_UNBLOCKED with the id text and
// then BLOCKED_TRACKS_UPDATED.
class qarn_blocked_track_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_BLOCKED_TRACK;
	using qarn_module_instance::qarn_module_instance;

	// A change made on the device: it is reported to the back end. An empty
	// id is FAIL_PARAM and changes nothing.
	[[nodiscard]] virtual ret_t block_track(const qarn_track_id &track, std::vector<std::string> reasons,
						std::string play_from) = 0;
	[[nodiscard]] virtual ret_t unblock_track(const qarn_track_id &track, std::string play_from) = 0;
	// A block or unblock pushed by the back end, in the entry's JSON form;
	// FAIL_BAD_DATA when the object names no track.
	[[nodiscard]] virtual ret_t apply_json(json_object *change) = 0;
	// False for a track without an entry and for an unblocked one.
	virtual bool is_blocked(const qarn_track_id &track) = 0;
	// Every entry with an id, blocked or not, in the set's order.
	virtual std::vector<blocked_entry_info> get_blocked_entries() = 0;
};

} // namespace qarn
