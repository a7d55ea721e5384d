#pragma once

// The local time zone of the device's sound zone, as the time texts and the
// schedules read it. Until a zone name has loaded, local time is UTC.

#include "util/ret_value.h"

#include <cctz/time_zone.h>

#include <string>

namespace qarn {

class qarn_timezone_interface {
public:
	virtual ~qarn_timezone_interface() = default;

	// Loads the named zone. A name that does not load is refused: the zone
	// in force stays.
	[[nodiscard]] virtual ret_t set_olson(const std::string &olson) = 0;

	// The name of the zone in force; empty while that is the starting UTC.
	virtual std::string get_olson() const = 0;
	virtual bool has_zone() const = 0;

	// The zone local times are computed and shown in; never fails.
	virtual cctz::time_zone get_time_zone() const = 0;
};

} // namespace qarn
