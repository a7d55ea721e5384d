#pragma once

// The recurrence rule of a schedule slot: when its time window opens, in the
// zone's local time, and how long it lasts. Of the recurrence keys only FREQ,
// INTERVAL and BYDAY (one day) are understood. A rule with BYDAY opens on
// that weekday every week; a DAILY rule without it opens every day; any
// other rule without it opens on the date asked about and every 7 days after.
// INTERVAL is kept and shown but has no date to count from, so it shapes no
// window.

#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <string>

namespace qarn {

class qarn_timezone_interface;
class rrule_data;

// [start, end) in wall-clock nanoseconds.
struct rrule_window {
	time_point_ns start = 0;
	time_point_ns end = 0;

	bool contains(time_point_ns t) const noexcept { return start <= t && t < end; }
	friend bool operator==(const rrule_window &, const rrule_window &) = default;
};

// 16 bytes in this order: the slot hashes them.
struct qarn_rrule {
	enum parse_result : int {
		PARSE_OK = 1,
		PARSE_BAD_START = -1,
		PARSE_UNKNOWN_KEY = -2,
		PARSE_BAD_DURATION = -3,
	};
	// Index into "UNSET", "SU", "MO", "TU", "WE", "TH", "FR", "SA".
	enum day : int32_t { UNSET = 0, SU, MO, TU, WE, TH, FR, SA };
	// Index into the frequency names, alphabetical.
	enum frequency : int32_t { DAILY = 0, HOURLY, MINUTELY, MONTHLY, SECONDLY, WEEKLY, YEARLY };

	int32_t by_day = UNSET;
	int32_t freq = DAILY;
	uint8_t interval = 0;
	uint8_t start_hour = 0;
	uint8_t start_minute = 0;
	uint8_t start_second = 0;
	int32_t duration = 0;

	// rule: "KEY=VALUE;..." (may be null); start: six digits HHMMSS, a time
	// a clock shows (HH < 24, MM < 60, SS < 60); duration in seconds.
	// Fields set before a failure keep their values.
	parse_result parse(const char *rule, const std::string &start, int32_t duration_seconds);

	// The first window, in the zone in force now, that ends at or after t:
	// the one holding t, or the next to open. Lengths are wall-clock time,
	// so a window across a DST change ends at its wall-clock time.
	rrule_window get_window(const qarn_timezone_interface &zone, time_point_ns t) const;
	bool contains(const qarn_timezone_interface &zone, time_point_ns t) const
	{
		return get_window(zone, t).contains(t);
	}

	std::string to_string() const;
	json_ptr get_json() const;
	// FNV-1a continued from seed over the 16 bytes, little-endian.
	uint32_t hash(uint32_t seed) const noexcept;

	void pack(rrule_data &out) const;
	// A stored start outside the clock's range, as parse would refuse it,
	// is refused (FAIL_BAD_DATA) and out stays as it was. Days and
	// frequencies outside the tables are kept and shown as "undefined".
	[[nodiscard]] static ret_t unpack(const rrule_data &in, qarn_rrule &out);

	friend bool operator==(const qarn_rrule &, const qarn_rrule &) = default;
};

const char *rrule_day_name(int32_t day) noexcept;
const char *rrule_frequency_name(int32_t freq) noexcept;

} // namespace qarn
