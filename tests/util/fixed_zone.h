#pragma once

// A time zone that is loaded once, by name, for the texts that take the
// time-zone interface.

#include "util/timezone.h"

#include <string>

namespace qarn::test {

class fixed_zone final : public qarn_timezone_interface {
public:
	// UTC without a name.
	explicit fixed_zone(std::string olson = {}) : olson_(std::move(olson))
	{
		if (!olson_.empty() && !cctz::load_time_zone(olson_, &zone_))
			olson_.clear();
	}

	ret_t set_olson(const std::string &olson) override
	{
		return QARN_RET(FAIL_UNSUPPORTED, "fixed zone, not '%s'", olson);
	}
	std::string get_olson() const override { return olson_; }
	bool has_zone() const override { return !olson_.empty(); }
	cctz::time_zone get_time_zone() const override { return zone_; }

private:
	std::string olson_;
	cctz::time_zone zone_ = cctz::utc_time_zone();
};

} // namespace qarn::test
