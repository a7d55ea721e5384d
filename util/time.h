#pragma once

// Texts of times and durations for log files, status JSON, the local web
// interface and request bodies; the back end and the log tools read them, so
// every pattern is exact.
//
// A time breaks down into whole seconds rounded toward minus infinity and a
// non-negative sub-second part, so times before 1970 print as ordinary dates
// (one nanosecond before the epoch is 23:59:59 on 31 December 1969).
// Fractions are truncated, never rounded. Weekday and month names are the
// English ones: the process keeps the "C" locale.

#include "util/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <string>

namespace qarn {

class qarn_timezone_interface;

// "UTC:Sat Aug  2 13:21:52 2014"; empty for 0.
std::string format_time_utc(time_point_ns t);

// "UTC:Sat Aug  2 13:21:52.123 2014"; empty for 0.
std::string format_time_utc_ms(time_point_ns t);

// "20140802132152"; 0 gives 19700101000000.
std::string format_time_compact(time_point_ns t);

// "2014-08-02T13:21:52.123Z"; 0 gives 1970-01-01T00:00:00.000Z.
std::string format_time_iso8601(time_point_ns t);

// out becomes the string of format_time_iso8601.
void time_point_to_json(nlohmann::json &out, time_point_ns t);

// "13:21:52" for console lines. Unlike the texts above, the seconds are
// truncated toward zero, so -1.5 s prints as 23:59:59.
void print_time_of_day_utc(std::ostream &out, time_point_ns t);
std::string format_time_of_day_utc(time_point_ns t);

// In the zone of the time zone module: "Sat Aug  2 15:21:52 2014"; empty for
// 0; a negative time gives "(bad: -1.500000)" (its seconds).
std::string format_time_in_zone(const qarn_timezone_interface &tz, time_point_ns t);

// "Sat Aug  2 15:21:52.123 2014"; empty for 0.
std::string format_time_in_zone_ms(const qarn_timezone_interface &tz, time_point_ns t);

// "15:21:52"; empty for 0.
std::string format_time_of_day_in_zone(const qarn_timezone_interface &tz, time_point_ns t);

// "1.5000 seconds", "-0.2500 seconds".
std::string format_duration_seconds(duration_ns d);

// ISO 8601 in days, hours, minutes and seconds with at most millisecond
// precision: PT0S, PT1M30S, P1DT2H, PT1.500S. Negative durations have no such
// form and give "Invalid duration: -1.0000 seconds".
std::string format_iso8601_duration(duration_ns d);

} // namespace qarn
