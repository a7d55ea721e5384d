#pragma once

// The local time zone of the device's sound zone. Until a zone name has been
// loaded, and after a name that does not load, local time is UTC.

#include "util/ret_value.h"

#include <cctz/time_zone.h>

#include <string>

namespace qarn {

class qarn_timezone_interface {
public:
	virtual ~qarn_timezone_interface() = default;

	// Stores the Olson name whatever the outcome, then loads its zone.
	[[nodiscard]] virtual ret_t set_olson(const std::string &olson) = 0;

	// The zone local times are computed and shown in; never fails.
	virtual cctz::time_zone get_time_zone() const = 0;
};

// Runs on the application thread only, so it has no lock.
class qarn_timezone final : public qarn_timezone_interface {
public:
	[[nodiscard]] ret_t set_olson(const std::string &olson) override;
	cctz::time_zone get_time_zone() const override { return zone_; }

private:
	cctz::time_zone zone_ = cctz::utc_time_zone();
	// Kept also when it failed to load, so views can show the bad name.
	std::string olson_;
};

} // namespace qarn
