#pragma once

// Readers of time texts that arrive from the back end, HTTP headers and
// configuration. They are lenient: a text that does not read gives 0 and a
// NOTICE record under the tag "corvo", never a result or an exception (except
// the JSON type error of time_point_from_json). Clock times are always read as
// UTC; a zone word after them is required where said but does not change the
// result.

#include "util/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qarn {

// "Sun, 06 Nov 1994 08:49:37 GMT"; 0 when it does not read.
time_point_ns parse_http_time(const std::string &text);

// The longest wait a Retry-After value can ask for: a server that names more
// (or a date years ahead) is not taken at its word, and every caller can add
// the wait to a time point without overflow.
constexpr int64_t MAX_RETRY_AFTER_SECS = 24 * 3600;

// A Retry-After value, an HTTP date or a number of seconds, as whole seconds
// to wait from now: from 0 (also for a date in the past) to
// MAX_RETRY_AFTER_SECS; 0 when it does not read.
int64_t parse_retry_after(time_point_ns now, const std::string &text);

// "20140802132152" (exactly 14 characters) or "2014-08-02T13:21:52.1234Z"
// (longer, any number of decimals, any zone word); 0 when it does not read.
time_point_ns parse_iso8601_utc(const std::string &text);
// The same texts, nothing when the text does not read (no log record): for
// readers where a time that does not read must not pass as 1970.
std::optional<time_point_ns> try_parse_iso8601_utc(const std::string &text);

// A JSON string read by parse_iso8601_utc. Any other JSON type throws the JSON
// library's type error 302, as the other JSON readers do.
time_point_ns time_point_from_json(const nlohmann::json &value);

// ISO 8601 durations in days, hours, minutes and (fractional) seconds:
// P1DT5S, PT1H30M, PT0.5S. Years, months and weeks are not read (P1M is 0).
// 0 when it does not read, also for numbers too large for their field or for
// the result.
duration_ns parse_iso8601_duration(const std::string &text);

} // namespace qarn
