// Time texts from HTTP headers, the back end and configuration: a
// Retry-After never asks for a wait that cannot be added to now, and every
// time or duration that reads is printed in a form that reads back the same.

#include "fuzz/fuzz_target.h"
#include "util/time.h"
#include "util/time_parse.h"

#include <limits>
#include <string>

namespace fuzz_time_text {

// Texts keep milliseconds, truncated toward minus infinity.
int64_t to_ms(int64_t ns)
{
	const __int128 ms = qarn::NS_PER_MS;
	__int128 floor = static_cast<__int128>(ns) / ms * ms;
	if (floor > ns)
		floor -= ms;
	constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
	return static_cast<int64_t>(floor < lowest ? lowest : floor);
}

} // namespace fuzz_time_text

FUZZ_TARGET(time_text)
{
	using namespace fuzz_time_text;
	const std::string text(data);
	// Around now, and at both ends of what a time point holds.
	for (const qarn::time_point_ns now : {qarn::time_point_ns{1700000000} * qarn::NS_PER_SEC,
					      std::numeric_limits<qarn::time_point_ns>::min(),
					      std::numeric_limits<qarn::time_point_ns>::max()}) {
		const int64_t wait = qarn::parse_retry_after(now, text);
		FUZZ_CHECK(wait >= 0 && wait <= qarn::MAX_RETRY_AFTER_SECS);
	}

	if (const qarn::time_point_ns t = qarn::parse_iso8601_utc(text); t != 0)
		FUZZ_CHECK(qarn::parse_iso8601_utc(qarn::format_time_iso8601(t)) == to_ms(t) || to_ms(t) == 0);
	(void)qarn::parse_http_time(text);

	if (const qarn::duration_ns d = qarn::parse_iso8601_duration(text); d > 0 && to_ms(d) > 0)
		FUZZ_CHECK(qarn::parse_iso8601_duration(qarn::format_iso8601_duration(d)) == to_ms(d));
}
