#include "util/timezone.h"

namespace qarn {

ret_t qarn_timezone::set_olson(const std::string &olson)
{
	olson_ = olson;
	// cctz keeps every zone it has loaded, so setting the same name again
	// does not read the zone data again.
	if (cctz::load_time_zone(olson, &zone_))
		return {};
	zone_ = cctz::utc_time_zone();
	return QARN_RET(FAIL, "Failed to load timezone '%s'", olson);
}

} // namespace qarn
