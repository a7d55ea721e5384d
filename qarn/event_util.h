#pragma once

#include "qarn/event.h"
#include "util/json_ptr.h"

#include <string>

namespace qarn {

class qarn_application;

// The event as the web interface's event stream sends it: "event", "source",
// "timestamp" and, with a payload, "data"; keys in ascending order.
json_ptr event_to_json(const qarn_event &event);

// "Unknown" for a code without a reason.
const char *failed_track_reason(int32_t reason);

// Fires PLAYBACK_FAILED_TRACK for the track; a refused post is logged.
void fire_failed_track_event(std::string track_id, qarn_application &app, int32_t reason,
			     int32_t on_demand, qarn_ffl ffl);

} // namespace qarn
