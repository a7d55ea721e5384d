/*
 * Turns nanosecond times and durations into text. Dates go through cctz with a pattern, either in
 * a cached UTC zone or in the zone a timezone object supplies; the UTC time of day and the
 * durations are broken down here by direct arithmetic. The static patterns are built once, on
 * first use, and only read afterwards.
 */
#include "util/time.h"

#include "util/timezone.h"

#include <cctz/time_zone.h>
#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace qarn {
namespace {

using ns_time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// cctz splits the time into floored seconds and a non-negative remainder.
std::string format_in(const std::string &pattern, time_point_ns t, const cctz::time_zone &zone)
{
	return cctz::format(pattern, ns_time_point(std::chrono::nanoseconds(t)), zone);
}

std::string format_utc(const std::string &pattern, time_point_ns t)
{
	static const cctz::time_zone utc = cctz::utc_time_zone();
	return format_in(pattern, t, utc);
}

} // namespace

std::string format_time_utc(time_point_ns t)
{
	if (t == 0)
		return {};
	static const std::string pattern = "UTC:%a %b %Oe %H:%M:%S %Y";
	return format_utc(pattern, t);
}

std::string format_time_utc_ms(time_point_ns t)
{
	if (t == 0)
		return {};
	static const std::string pattern = "UTC:%a %b %Oe %H:%M:%E3S %Y";
	return format_utc(pattern, t);
}

std::string format_time_compact(time_point_ns t)
{
	static const std::string pattern = "%E4Y%m%d%H%M%S";
	return format_utc(pattern, t);
}

std::string format_time_iso8601(time_point_ns t)
{
	static const std::string pattern = "%E4Y-%m-%dT%H:%M:%E3SZ";
	return format_utc(pattern, t);
}

void time_point_to_json(nlohmann::json &out, time_point_ns t)
{
	out = format_time_iso8601(t);
}

std::string format_time_of_day_utc(time_point_ns t)
{
	// The time of day the C library's gmtime gives, computed here because a
	// 32-bit time_t cannot hold every time point.
	constexpr int64_t seconds_per_day = 86400;
	// Division and remainder both truncate toward zero, leaving -86399 to 86399. For -1.5 s the
	// remainder is -1, and adding a day gives 86399, that is 23:59:59.
	int64_t of_day = (t / NS_PER_SEC) % seconds_per_day;
	if (of_day < 0)
		of_day += seconds_per_day;
	const auto hours = static_cast<int>(of_day / 3600);
	const auto minutes = static_cast<int>(of_day / 60 % 60);
	const auto seconds = static_cast<int>(of_day % 60);
	char text[16];
	const int n = std::snprintf(text, sizeof(text), "%02d:%02d:%02d", hours, minutes, seconds);
	return std::string(text, n);
}

void print_time_of_day_utc(std::ostream &out, time_point_ns t)
{
	out << format_time_of_day_utc(t);
}

std::string format_time_in_zone(const qarn_timezone_interface &tz, time_point_ns t)
{
	if (t == 0)
		return {};
	// Only this formatter marks negative times as bad; the other two zone formatters print them
	// like any other time.
	if (t < 0)
		return fmt::sprintf("(bad: %f)", static_cast<double>(t) / NS_PER_SEC);
	static const std::string pattern = "%a %b %Oe %H:%M:%S %Y";
	return format_in(pattern, t, tz.get_time_zone());
}

std::string format_time_in_zone_ms(const qarn_timezone_interface &tz, time_point_ns t)
{
	if (t == 0)
		return {};
	static const std::string pattern = "%a %b %Oe %H:%M:%E3S %Y";
	return format_in(pattern, t, tz.get_time_zone());
}

std::string format_time_of_day_in_zone(const qarn_timezone_interface &tz, time_point_ns t)
{
	if (t == 0)
		return {};
	static const std::string pattern = "%H:%M:%S";
	return format_in(pattern, t, tz.get_time_zone());
}

std::string format_duration_seconds(duration_ns d)
{
	return fmt::sprintf("%.4f seconds", static_cast<double>(d) / NS_PER_SEC);
}

std::string format_iso8601_duration(duration_ns d)
{
	if (d < 0)
		return "Invalid duration: " + format_duration_seconds(d);

	const int64_t days = d / NS_PER_DAY;
	const duration_ns rest = d % NS_PER_DAY;
	const int64_t hours = rest / NS_PER_HOUR;
	const int64_t minutes = rest % NS_PER_HOUR / NS_PER_MINUTE;
	// Integer division drops what lies below a millisecond before the switch to double: 1.2345 s
	// gives 1234 and then 1.234.
	const double seconds = static_cast<double>(rest % NS_PER_MINUTE / NS_PER_MS) / 1000.0;

	std::string text = "P";
	if (days != 0)
		text += fmt::sprintf("%dD", days);
	// The T is written only when a time field follows, so exactly one day is P1D. 90 seconds give
	// minutes 1 and seconds 30: PT1M30S.
	if (hours != 0 || minutes != 0 || seconds != 0) {
		text += 'T';
		if (hours != 0)
			text += fmt::sprintf("%dH", hours);
		if (minutes != 0)
			text += fmt::sprintf("%dM", minutes);
		// Milliseconds are the finest step, so a true fraction is at least about 0.001; the
		// threshold of half that keeps floating-point error from passing as one.
		if (seconds != 0) {
			// Whole seconds print without decimals, any millisecond with three.
			const bool fraction = seconds - std::floor(seconds) >= 0.0005;
			text += fmt::sprintf(fraction ? "%.3fS" : "%.0fS", seconds);
		}
	}
	// A bare P is no valid duration. Zero gets here, and so does anything shorter than a
	// millisecond.
	if (text == "P")
		text += "T0S";
	return text;
}

} // namespace qarn
