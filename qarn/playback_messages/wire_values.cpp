/*
 * Checks and converts single JSON values for the message readers. A refusal is a JSON library
 * exception, thrown by at() or get() or through type_error, and nothing here catches one. Numbers
 * pass through whole_number, which takes its bounds from the caller, and the conversions to
 * nanoseconds multiply only after that.
 */
#include "qarn/playback_messages/wire_values.h"

#include "util/time.h"
#include "util/time_parse.h"

#include <cmath>
#include <limits>

namespace qarn::wire {

void type_error(const json &value, const std::string &expected)
{
	throw json::type_error::create(302, "type must be " + expected + ", but is " + value.type_name(), &value);
}

const json &member(const json &object, const char *key)
{
	// at() throws for a missing key and for a value that is no object. The reference lives only as
	// long as the object.
	return object.at(key);
}

std::string text(const json &object, const char *key)
{
	return member(object, key).get<std::string>();
}

namespace {

// The number cut toward zero, refused when it lies outside [low, high].
int64_t whole_number(const json &value, int64_t low, int64_t high, const char *expected)
{
	int64_t whole = 0;
	if (value.is_number_integer()) {
		whole = value.get<int64_t>();
	} else if (value.is_number_unsigned()) {
		const uint64_t big = value.get<uint64_t>();
		if (big > static_cast<uint64_t>(high))
			type_error(value, expected);
		whole = static_cast<int64_t>(big);
	} else if (value.is_number_float()) {
		// Cutting comes before the comparison, so -0.4 passes a lower bound of 0 and becomes 0.
		// The comparison comes before the cast, which is undefined for a double that int64 cannot
		// hold.
		const double cut = std::trunc(value.get<double>());
		// Both bounds are exact doubles well inside int64.
		if (!std::isfinite(cut) || cut < static_cast<double>(low) || cut > static_cast<double>(high))
			type_error(value, expected);
		whole = static_cast<int64_t>(cut);
	} else {
		type_error(value, "number");
	}
	if (whole < low || whole > high)
		type_error(value, expected);
	return whole;
}

// MS_MAX comes to 9223372036854, and multiplied back it gives 9223372036854000000, just under the
// int64 maximum of 9223372036854775807.
constexpr int64_t NS_PER_MS = 1000000;
// 2^53 ms is about 285,000 years: every value below it is exact as a double
// and times 10^6 still fits nanoseconds.
constexpr int64_t MS_MAX = std::numeric_limits<int64_t>::max() / NS_PER_MS;

} // namespace

int32_t int32(const json &value)
{
	// whole_number refuses booleans, so they are handled first.
	if (value.is_boolean())
		return value.get<bool>() ? 1 : 0;
	return static_cast<int32_t>(whole_number(value, std::numeric_limits<int32_t>::min(),
						 std::numeric_limits<int32_t>::max(), "a 32-bit number"));
}

duration_ns milliseconds(const json &value)
{
	if (value.is_boolean())
		type_error(value, "number");
	return whole_number(value, -MS_MAX, MS_MAX, "a millisecond count") * NS_PER_MS;
}

duration_ns length_milliseconds(const json &value)
{
	if (value.is_boolean())
		type_error(value, "number");
	return whole_number(value, 0, LENGTH_MAX_MS, "a length of 0 to a day in milliseconds") * NS_PER_MS;
}

int64_t to_milliseconds(duration_ns d) noexcept
{
	return d / NS_PER_MS;
}

time_point_ns time(const json &value)
{
	// get throws by itself when the value is no text; the test below covers texts that do not
	// parse. type_error never returns, so t is set when it is dereferenced.
	const std::optional<time_point_ns> t = try_parse_iso8601_utc(value.get<std::string>());
	if (!t)
		type_error(value, "a UTC time text");
	return *t;
}

bool boolean(const json &value)
{
	if (!value.is_boolean())
		type_error(value, "boolean");
	return value.get<bool>();
}

const json &list(const json &value)
{
	if (!value.is_array())
		type_error(value, "array");
	// Tested before list_of copies an element; exactly LIST_MAX elements still pass.
	if (value.size() > LIST_MAX)
		type_error(value, "an array of at most " + std::to_string(LIST_MAX) + " elements");
	return value;
}

json time_text(time_point_ns t)
{
	return format_time_iso8601(t);
}

json optional_time_text(const std::optional<time_point_ns> &t)
{
	return t ? time_text(*t) : json(nullptr);
}

} // namespace qarn::wire
