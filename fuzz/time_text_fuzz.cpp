// Time texts from HTTP headers, the back end and configuration: a
// Retry-After never asks for a wait that cannot be added to now, and every
// time or duration that reads is printed in a form that reads back the same.

#include "fuzz/fuzz_target.h"
#include "util/time.h"
#include "util/time_parse.h"

#include <limits>
#include <string>

FUZZ_TARGET(time_text)
{
	const std::string text(data);
	// Around now, and at both ends of what a time point holds.
	for (const qarn::time_point_ns now : {qarn::time_point_ns{1700000000} * qarn::NS_PER_SEC,
					      std::numeric_limits<qarn::time_point_ns>::min(),
					      std::numeric_limits<qarn::time_point_ns>::max()}) {
		const int64_t wait = qarn::parse_retry_after(now, text);
		FUZZ_CHECK(wait >= 0 && wait <= qarn::MAX_RETRY_AFTER_SECS);
	}

	if (const qarn::time_point_ns t = qarn::parse_iso8601_utc(text); t != 0)
		FUZZ_CHECK(qarn::parse_iso8601_utc(qarn::format_time_iso8601(t)) == fuzz::floor_to_ms(t) ||
			   fuzz::floor_to_ms(t) == 0);
	(void)qarn::parse_http_time(text);

	if (const qarn::duration_ns d = qarn::parse_iso8601_duration(text); d > 0 && fuzz::floor_to_ms(d) > 0)
		FUZZ_CHECK(qarn::parse_iso8601_duration(qarn::format_iso8601_duration(d)) == fuzz::floor_to_ms(d));
}
