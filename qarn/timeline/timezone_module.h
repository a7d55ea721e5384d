#pragma once

#include "qarn/module.h"
#include "util/timezone.h"

#include <string>

namespace qarn {

// Module "timezone" (id 2): the zone of the device's sound zone, which the
// sound-zone module sets from its location. It stores nothing and takes no
// events. Application thread only, so it has no lock.
class qarn_timezone final : public qarn_module_instance, public qarn_timezone_interface {
public:
	static constexpr module_id module_slot = MODULE_TIMEZONE;

	qarn_timezone();

	// A name that does not load is logged and refused: the zone in force
	// (UTC at start) stays, and the name shows in the JSON view.
	ret_t set_olson(const std::string &olson) override;
	std::string get_olson() const override { return olson_; }
	bool has_zone() const override { return !olson_.empty(); }
	cctz::time_zone get_time_zone() const override { return zone_; }

	// {"now_local", "now_utc", "realtime_now", "olson"}, and "failed_olson"
	// while the last name given did not load.
	json_ptr get_json() override;

private:
	cctz::time_zone zone_ = cctz::utc_time_zone();
	std::string olson_;
	std::string failed_olson_;
};

extern const qarn_module_descriptor timezone_module_descriptor;

} // namespace qarn
