/*
 * Fills the JSON body from the record's fields and turns seconds of play time into whole minutes
 * that fit the integer type.
 */
#include "qarn/soundzone/device_metrics.h"

#include "util/json.h"

#include <json-c/json.h>

#include <cmath>

namespace qarn {

json_ptr device_metrics::to_json() const
{
	json_ptr out = json_make_object();
	json_object *o = out.get();
	json_object_object_add(o, "disk_free_mb", json_object_new_int64(disk_free_mb));
	json_object_object_add(o, "disk_total_mb", json_object_new_int64(disk_total_mb));
	json_object_object_add(o, "disk_used_mb", json_object_new_int64(disk_used_mb));
	json_object_object_add(o, "max_cache_mb", json_object_new_int64(max_cache_mb));
	json_object_object_add(o, "cached_minutes", json_object_new_int64(cached_minutes));
	json_object_object_add(o, "last_time_download_completed",
			       json_new_time_compact(last_time_download_completed).release());
	json_object_object_add(o, "iso8601_updated_at", json_new_time_compact(iso8601_updated_at).release());
	json_add_bool(o, "ethernet_use_static_ip", false);
	for (const char *key : {"ethernet_static_ip", "ethernet_dns1", "ethernet_dns2", "ethernet_gateway",
				"ethernet_mask", "ethernet_ip"})
		json_add_cstr(o, key, "");
	return out;
}

// 150 seconds makes 2.5 and so 2; zero, negative, NaN and infinite input gives 0.
int64_t seconds_to_minutes(double seconds) noexcept
{
	const double minutes = seconds / 60.0;
	if (!std::isfinite(minutes) || minutes <= 0)
		return 0;
	// 9.2e18 lies just below INT64_MAX, about 9.223e18. Casting a double beyond that range is
	// undefined, so large values are clamped before the cast.
	return minutes >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(minutes);
}

} // namespace qarn
