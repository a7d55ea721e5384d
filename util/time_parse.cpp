#include "util/time_parse.h"

#include "util/log_hook.h"
#include "util/string.h"

#include <cctz/time_zone.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace qarn {
namespace {

// Reads text by a cctz pattern in UTC. cctz stops reading at a NUL, so a text
// with one inside is refused rather than read by its prefix; so is a time too
// far from 1970 for 64-bit nanoseconds.
bool parse_utc(const std::string &pattern, const std::string &text, time_point_ns &out)
{
	if (text.find('\0') != std::string::npos)
		return false;
	static const cctz::time_zone utc = cctz::utc_time_zone();
	cctz::time_point<cctz::seconds> seconds;
	cctz::detail::femtoseconds fraction;
	if (!cctz::detail::parse(pattern, text, utc, &seconds, &fraction))
		return false;
	// Texts truncate toward minus infinity, so the smallest time point prints
	// as a time up to a second before it; such a text reads back as that
	// time point instead of as nothing. The bounds are compared as (seconds,
	// nanoseconds) pairs so that no step needs more than 64 bits.
	const int64_t secs = seconds.time_since_epoch().count();
	const int64_t frac = fraction.count() / 1000000;
	constexpr time_point_ns highest = std::numeric_limits<time_point_ns>::max();
	constexpr time_point_ns lowest = std::numeric_limits<time_point_ns>::min();
	constexpr int64_t max_secs = highest / NS_PER_SEC, max_frac = highest % NS_PER_SEC;
	constexpr int64_t min_secs = lowest / NS_PER_SEC - 1, min_frac = NS_PER_SEC + lowest % NS_PER_SEC;
	if (secs > max_secs || (secs == max_secs && frac > max_frac))
		return false;
	// lowest - (NS_PER_SEC - 1) is (min_secs - 1, min_frac + 1).
	if (secs < min_secs - 1 || (secs == min_secs - 1 && frac <= min_frac))
		return false;
	if (secs < min_secs || (secs == min_secs && frac < min_frac)) {
		out = lowest;
		return true;
	}
	out = secs < 0 ? (secs + 1) * NS_PER_SEC + (frac - NS_PER_SEC) : secs * NS_PER_SEC + frac;
	return true;
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// True when every character of text is a digit or one of extra.
bool consists_of(std::string_view text, std::string_view extra)
{
	return std::all_of(text.begin(), text.end(),
			   [extra](char c) { return is_digit(c) || extra.find(c) != extra.npos; });
}

// The four fields of a duration, each found by matching the whole text
// against one pattern on its own (ECMAScript notation):
//
//   days     (?:P)([0-9]+)(?:D)(?:[THMS0-9.]*)
//   hours    (?:[PD0-9]*)(?:T)([0-9]+)(?:H)(?:[MS0-9.]*)
//   minutes  (?:[PDT0-9]*)(?:T|H)([0-9]+)(?:M)(?:[S0-9.]*)
//   seconds  (?:[PDTMH0-9]*)(?:T|M|H)([0-9.]+)(?:S)
//
// Each pattern has only one way to match, which these functions follow
// without backtracking: std::regex recurses once per character and overflows
// the stack on long texts. Each returns the captured field, empty when the
// pattern does not match.

std::string_view match_days(std::string_view s)
{
	if (s.empty() || s[0] != 'P')
		return {};
	size_t end = 1;
	while (end < s.size() && is_digit(s[end]))
		++end;
	if (end == 1 || end == s.size() || s[end] != 'D' || !consists_of(s.substr(end + 1), "THMS."))
		return {};
	return s.substr(1, end - 1);
}

std::string_view match_hours(std::string_view s)
{
	// No T can come before the T of the pattern.
	size_t t = 0;
	while (t < s.size() && (is_digit(s[t]) || s[t] == 'P' || s[t] == 'D'))
		++t;
	if (t == s.size() || s[t] != 'T')
		return {};
	size_t end = t + 1;
	while (end < s.size() && is_digit(s[end]))
		++end;
	if (end == t + 1 || end == s.size() || s[end] != 'H' || !consists_of(s.substr(end + 1), "MS."))
		return {};
	return s.substr(t + 1, end - t - 1);
}

// The field is the run of field characters right before the text's marker at
// position end; it needs one of leads in front and only prefix characters
// before that.
std::string_view field_before(std::string_view s, size_t end, std::string_view field,
			      std::string_view leads, std::string_view prefix)
{
	size_t begin = end;
	while (begin > 0 && consists_of(s.substr(begin - 1, 1), field))
		--begin;
	if (begin == end || begin == 0 || leads.find(s[begin - 1]) == leads.npos ||
	    !consists_of(s.substr(0, begin - 1), prefix))
		return {};
	return s.substr(begin, end - begin);
}

std::string_view match_minutes(std::string_view s)
{
	// Nothing after the pattern's M may be an M, so it is the last one.
	const size_t m = s.rfind('M');
	if (m == s.npos || !consists_of(s.substr(m + 1), "S."))
		return {};
	return field_before(s, m, "", "TH", "PDT");
}

std::string_view match_seconds(std::string_view s)
{
	if (s.empty() || s.back() != 'S')
		return {};
	return field_before(s, s.size() - 1, ".", "TMH", "PDTMH");
}

// Adds count units to total; false when a number does not fit.
bool add_field(std::string_view digits, duration_ns unit, duration_ns &total)
{
	if (digits.empty())
		return true;
	int32_t count = 0;
	const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
	duration_ns ns = 0;
	return ec == std::errc() && !__builtin_mul_overflow(int64_t{count}, unit, &ns) &&
	       !__builtin_add_overflow(total, ns, &total);
}

// The longest prefix that reads as a number counts (1.5.2 is 1.5). The
// decimal value is cut to nanoseconds digit by digit: through a double,
// most fractions read a nanosecond short ("2.026" as 2.025999999 s), and a
// printed duration would not read back as itself.
bool add_seconds(std::string_view text, duration_ns &total)
{
	if (text.empty())
		return true;
	const size_t dot = text.find('.');
	const std::string_view whole = text.substr(0, dot);
	std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
	fraction = fraction.substr(0, fraction.find('.'));
	if (whole.empty() && fraction.empty())
		return false;
	duration_ns ns = 0;
	for (const char c : whole)
		if (__builtin_mul_overflow(ns, 10, &ns) || __builtin_add_overflow(ns, c - '0', &ns))
			return false;
	if (__builtin_mul_overflow(ns, NS_PER_SEC, &ns))
		return false;
	duration_ns below_second = 0;
	duration_ns unit = NS_PER_SEC / 10;
	for (size_t i = 0; i < fraction.size() && unit > 0; ++i, unit /= 10)
		below_second += (fraction[i] - '0') * unit;
	return !__builtin_add_overflow(ns, below_second, &ns) && !__builtin_add_overflow(total, ns, &total);
}

} // namespace

time_point_ns parse_http_time(const std::string &text)
{
	static const std::string pattern = "%a, %e %b %Y %H:%M:%S %Z";
	time_point_ns t = 0;
	if (parse_utc(pattern, text, t))
		return t;
	util_log(util_log_severity::NOTICE, QARN_FFL,
		 {"Failed to parse http time from string: ", util_log_text(text)});
	return 0;
}

int64_t parse_retry_after(time_point_ns now, const std::string &text)
{
	if (text.empty())
		return 0;
	if (const time_point_ns t = parse_http_time(text); t != 0) {
		// A date in the past means now; the difference of two far-apart
		// time points would not fit.
		if (t <= now)
			return 0;
		int64_t wait = 0;
		if (__builtin_sub_overflow(t, now, &wait))
			return MAX_RETRY_AFTER_SECS;
		return std::min<int64_t>(wait / NS_PER_SEC, MAX_RETRY_AFTER_SECS);
	}

	errno = 0;
	char *end = nullptr;
	const long long seconds = std::strtoll(text.c_str(), &end, 10);
	if (end == text.c_str() || errno == ERANGE)
		return 0;
	return std::clamp<int64_t>(seconds, 0, MAX_RETRY_AFTER_SECS);
}

std::optional<time_point_ns> try_parse_iso8601_utc(const std::string &text)
{
	if (text.size() <= 13)
		return std::nullopt;
	static const std::string compact = "%E4Y%m%d%H%M%S";
	static const std::string extended = "%Y-%m-%dT%H:%M:%E*S%Z";
	time_point_ns t = 0;
	if (parse_utc(text.size() == 14 ? compact : extended, text, t))
		return t;
	return std::nullopt;
}

time_point_ns parse_iso8601_utc(const std::string &text)
{
	if (text.size() <= 13) {
		util_log(util_log_severity::NOTICE, QARN_FFL,
			 {"parse_iso8601_utc failed:", util_log_text(text),
			  " and only works for format like '20140802132152' or "
			  "'2014-08-02T13:21:52.1234Z', default to zero"});
		return 0;
	}
	if (const std::optional<time_point_ns> t = try_parse_iso8601_utc(text))
		return *t;
	util_log(util_log_severity::NOTICE, QARN_FFL,
		 {"parse_iso8601_utc failed:", util_log_text(text),
		  " using cctz::parse and only works for format like '20140802132152' or "
		  "'2014-08-02T13:21:52.1234Z', default to zero"});
	return 0;
}

time_point_ns time_point_from_json(const nlohmann::json &value)
{
	return parse_iso8601_utc(value.get<std::string>());
}

duration_ns parse_iso8601_duration(const std::string &text)
{
	if (text.empty() || text[0] != 'P') {
		util_log(util_log_severity::NOTICE, QARN_FFL,
			 {"parse_iso8601_duration failed, string was ", util_log_kv{"value", util_log_text(text)}});
		return 0;
	}

	const std::string_view days = match_days(text);
	const std::string_view hours = match_hours(text);
	const std::string_view minutes = match_minutes(text);
	const std::string_view seconds = match_seconds(text);
	if (days.empty() && hours.empty() && minutes.empty() && seconds.empty()) {
		util_log(util_log_severity::NOTICE, QARN_FFL,
			 {"parse_iso8601_duration failed, no duration found in string ",
			  util_log_kv{"value", util_log_text(text)}});
		return 0;
	}

	duration_ns total = 0;
	if (add_field(days, NS_PER_DAY, total) && add_field(hours, NS_PER_HOUR, total) &&
	    add_field(minutes, NS_PER_MINUTE, total) && add_seconds(seconds, total))
		return total;
	util_log(util_log_severity::NOTICE, QARN_FFL,
		 {"parse_iso8601_duration failed, bad number in string ", util_log_kv{"value", util_log_text(text)}});
	return 0;
}

} // namespace qarn
