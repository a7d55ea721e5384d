/*
 * Turns a recurrence text and a start time into a small fixed-size rule, and finds from that rule
 * the window that holds or follows a given instant. The search works on local calendar dates and
 * converts to instants only at the end, which leaves daylight-saving changes to the zone lookup.
 * The two name tables serve both directions: parsing searches them for an index, and the views
 * turn the index back into a name. Packing and unpacking carry the same fields to and from
 * storage.
 */
#include "qarn/timeline/rrule.h"

#include "qarn/log/log.h"
#include "util/json.h"
#include "util/string.h"
#include "util/timezone.h"

#include "protos/module-data/module_data.pb.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace qarn {

namespace {

// The position in each table is the value stored in the rule, so the order must match the enums in
// the header. "UNSET" is itself an accepted BYDAY value and gives 0.
constexpr std::array<const char *, 8> RRULE_DAY_NAMES = {"UNSET", "SU", "MO", "TU", "WE", "TH", "FR", "SA"};
constexpr std::array<const char *, 7> RRULE_FREQUENCY_NAMES = {"DAILY",    "HOURLY", "MINUTELY", "MONTHLY",
							  "SECONDLY", "WEEKLY", "YEARLY"};
// The longest rule text the back end may send.
constexpr size_t RRULE_MAX_LENGTH = 1023;
constexpr int64_t RRULE_NS_PER_SECOND = 1000000000;

// The match is exact and case-sensitive; -1 when the value is not in the table.
template <size_t N>
int32_t rrule_index_of(const std::array<const char *, N> &names, std::string_view value)
{
	for (size_t i = 0; i < N; ++i)
		if (value == names[i])
			return static_cast<int32_t>(i);
	return -1;
}

// Leading blanks, a sign, digits up to the first other character; no digits
// read as 0. Values beyond the 32-bit range saturate.
int64_t rrule_read_decimal(std::string_view text)
{
	size_t i = 0;
	while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
		++i;
	bool negative = false;
	if (i < text.size() && (text[i] == '+' || text[i] == '-'))
		negative = text[i++] == '-';
	int64_t value = 0;
	// The limit is applied after each digit, so value * 10 stays far below the 64-bit range
	// however long the number is.
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
		value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 32);
	return negative ? -value : value;
}

// A time of day as the schedule gives it: hours, minutes and seconds that a
// clock shows, never carried into the next field.
bool rrule_start_in_range(uint32_t hour, uint32_t minute, uint32_t second)
{
	return hour < 24 && minute < 60 && second < 60;
}

// Exactly two digits.
int32_t rrule_two_digits(std::string_view text)
{
	if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
		return -1;
	return (text[0] - '0') * 10 + (text[1] - '0');
}

cctz::weekday rrule_weekday_of(int32_t by_day)
{
	static constexpr cctz::weekday days[] = {cctz::weekday::sunday,   cctz::weekday::monday,
						 cctz::weekday::tuesday,  cctz::weekday::wednesday,
						 cctz::weekday::thursday, cctz::weekday::friday,
						 cctz::weekday::saturday};
	// SU is 1 and maps to the first element. UNSET has no weekday here, so the caller must check
	// for SU..SA first.
	return days[by_day - 1];
}

// A skipped local time is the instant of its transition, a repeated one its
// earlier instant.
time_point_ns rrule_instant_of(const cctz::time_zone &zone, const cctz::civil_second &civil)
{
	const cctz::time_zone::civil_lookup found = zone.lookup(civil);
	// With clocks jumping from 02:00 to 03:00, a start at 02:30 becomes the instant of the jump.
	// For an ordinary time pre is its single instant.
	const auto instant = found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
	return static_cast<time_point_ns>(instant.time_since_epoch().count()) * RRULE_NS_PER_SECOND;
}

} // namespace

const char *rrule_day_name(int32_t day) noexcept
{
	return day >= 0 && day < static_cast<int32_t>(RRULE_DAY_NAMES.size()) ? RRULE_DAY_NAMES[day] : "undefined";
}

const char *rrule_frequency_name(int32_t freq) noexcept
{
	return freq >= 0 && freq < static_cast<int32_t>(RRULE_FREQUENCY_NAMES.size()) ? RRULE_FREQUENCY_NAMES[freq]
										: "undefined";
}

qarn_rrule::parse_result qarn_rrule::parse(const char *rule, const std::string &start, int32_t duration_seconds)
{
	*this = qarn_rrule{};
	// The rule has been reset by now, so a bad duration leaves the default values behind.
	if (duration_seconds < 1)
		return PARSE_BAD_DURATION;

	std::string_view text = rule ? std::string_view(rule) : std::string_view();
	if (text.size() > RRULE_MAX_LENGTH) {
		QARN_LOG(LOG_SCHEDULER, log_severity::ERROR)
			.append_cstr("Recurrence rule of ")
			.append_string(std::to_string(text.size()))
			.append_cstr(" characters refused");
		// From here the text counts as empty, whose single empty token ends in PARSE_UNKNOWN_KEY.
		text = {};
	}
	duration = duration_seconds;
	// Applies when the text names no INTERVAL; the field's own default is 0.
	interval = 1;

	// Every token counts, empty ones too: an empty text is one empty token.
	for (;;) {
		const size_t end = text.find(';');
		const std::string_view token = text.substr(0, end);
		const size_t equals = token.find('=');
		// Without "=" the whole token is the key, so a bare "FREQ" is recognised but changes
		// nothing.
		const std::string_view key = token.substr(0, equals);
		const bool has_value = equals != std::string_view::npos;
		const std::string_view value = has_value ? token.substr(equals + 1) : std::string_view();
		if (key == "FREQ") {
			// An unknown value is passed over without an error: "FREQ=weekly" leaves freq at
			// DAILY. When a key is repeated, the last valid value wins.
			if (const int32_t found = rrule_index_of(RRULE_FREQUENCY_NAMES, value); has_value && found >= 0)
				freq = found;
		} else if (key == "INTERVAL") {
			if (has_value)
				interval = static_cast<uint8_t>(rrule_read_decimal(value));
		} else if (key == "BYDAY") {
			if (const int32_t found = rrule_index_of(RRULE_DAY_NAMES, value); has_value && found >= 0)
				by_day = found;
		} else {
			return PARSE_UNKNOWN_KEY;
		}
		if (end == std::string_view::npos)
			break;
		// A trailing ";" leaves an empty last token, so "FREQ=DAILY;" is refused as an unknown
		// key.
		text.remove_prefix(end + 1);
	}

	// The start is checked after the rule text, so when both are bad the unknown key is what gets
	// reported. "063015" gives 6, 30 and 15.
	if (start.size() != 6)
		return PARSE_BAD_START;
	const std::string_view digits(start);
	const int32_t hour = rrule_two_digits(digits.substr(0, 2));
	const int32_t minute = rrule_two_digits(digits.substr(2, 2));
	const int32_t second = rrule_two_digits(digits.substr(4, 2));
	if (hour < 0 || minute < 0 || second < 0 ||
	    !rrule_start_in_range(static_cast<uint32_t>(hour), static_cast<uint32_t>(minute),
				  static_cast<uint32_t>(second)))
		return PARSE_BAD_START;
	start_hour = static_cast<uint8_t>(hour);
	start_minute = static_cast<uint8_t>(minute);
	start_second = static_cast<uint8_t>(second);
	return PARSE_OK;
}

rrule_window qarn_rrule::get_window(const qarn_timezone_interface &zone_module, time_point_ns t) const
{
	const cctz::time_zone zone = zone_module.get_time_zone();
	// Whole seconds, towards minus infinity.
	const int64_t seconds = t / RRULE_NS_PER_SECOND - (t % RRULE_NS_PER_SECOND < 0 ? 1 : 0);
	const auto point = std::chrono::time_point_cast<cctz::seconds>(std::chrono::system_clock::from_time_t(0)) +
			   cctz::seconds(seconds);
	// The local date at t; near midnight it can differ from the UTC date.
	cctz::civil_day date = cctz::civil_day(zone.lookup(point).cs);

	// A stored rule may carry anything; a negative length is an empty window.
	const int32_t length = std::max(duration, 0);
	int32_t step_days = 7;
	// Asked on a Monday with BYDAY MO, the search begins a week back, and one step of 7 days lands
	// on that same Monday.
	if (by_day >= SU && by_day <= SA) {
		// The nearest earlier date on that weekday, 1 to 7 days back: a
		// window that opened on an earlier day may still be open.
		date = cctz::prev_weekday(date, rrule_weekday_of(by_day));
	} else if (freq == DAILY) {
		// Every day: start early enough to catch a window still open from
		// an earlier day (one crossing midnight, or longer than a day).
		step_days = 1;
		// A window of 7200 s starts the search 1 day back, one of 90000 s starts it 2 days back.
		date -= length / 86400 + 1;
	}

	for (;;) {
		const cctz::civil_second start(date.year(), date.month(), date.day(), start_hour, start_minute,
					       start_second);
		// The length is added to the local time, not to the instant: 22:00 plus 8 hours ends at
		// 06:00 local time even when that night lasts 7 or 9 hours.
		const rrule_window window{rrule_instant_of(zone, start), rrule_instant_of(zone, start + length)};
		// Dates are tried in ascending order, so the first window whose end reaches t is the
		// earliest one from the starting date on.
		if (window.end >= t)
			return window;
		date += step_days;
	}
}

std::string qarn_rrule::to_string() const
{
	// The interval is left out here and in get_json, so rules that differ only in it look alike in
	// both, although hash covers it.
	return fmt::sprintf("DTSTART: %02i:%02i:%02i DURATION: %i, FREQ: '%s', BYDAY: '%s'", start_hour,
			    start_minute, start_second, duration, rrule_frequency_name(freq), rrule_day_name(by_day));
}

json_ptr qarn_rrule::get_json() const
{
	json_ptr view = json_make_object();
	json_add_string(view.get(), "freq", rrule_frequency_name(freq));
	json_add_string(view.get(), "byday", rrule_day_name(by_day));
	json_add_int(view.get(), "dtstart_hour", start_hour);
	json_add_int(view.get(), "dtstart_minute", start_minute);
	json_add_int(view.get(), "dtstart_second", start_second);
	json_add_int(view.get(), "duration", duration);
	return view;
}

uint32_t qarn_rrule::hash(uint32_t seed) const noexcept
{
	// Writes the bytes lowest first by shifting, so the hash does not depend on the machine's byte
	// order: 300 becomes 2C 01 00 00.
	const auto le32 = [](uint8_t *out, int32_t value) {
		const auto bits = static_cast<uint32_t>(value);
		for (int i = 0; i < 4; ++i)
			out[i] = static_cast<uint8_t>(bits >> (8 * i));
	};
	// Two 4-byte values, four single bytes and the 4-byte duration fill the buffer exactly. Moving
	// a field or changing its width changes the hash of every rule.
	uint8_t bytes[16];
	le32(bytes, by_day);
	le32(bytes + 4, freq);
	bytes[8] = interval;
	bytes[9] = start_hour;
	bytes[10] = start_minute;
	bytes[11] = start_second;
	le32(bytes + 12, duration);
	return fnv1a_32_bytes(seed, bytes, sizeof(bytes));
}

void qarn_rrule::pack(rrule_data &out) const
{
	out.set_by_day(by_day);
	out.set_freq(freq);
	out.set_interval(interval);
	out.set_start_hour(start_hour);
	out.set_start_minute(start_minute);
	out.set_start_second(start_second);
	// A negative duration survives storage: -1 is written as 4294967295, and the cast in unpack
	// turns it back into -1.
	out.set_duration(static_cast<uint32_t>(duration));
}

ret_t qarn_rrule::unpack(const rrule_data &in, qarn_rrule &out)
{
	// Tested on the wide stored values, before they are narrowed to 8 bits: an hour of 256 would
	// otherwise become 0 and pass.
	if (!rrule_start_in_range(in.start_hour(), in.start_minute(), in.start_second()))
		return QARN_RET(FAIL_BAD_DATA, "Stored recurrence rule starts at %u:%u:%u", in.start_hour(),
				in.start_minute(), in.start_second());
	qarn_rrule rule;
	rule.by_day = in.by_day();
	rule.freq = in.freq();
	rule.interval = static_cast<uint8_t>(in.interval());
	rule.start_hour = static_cast<uint8_t>(in.start_hour());
	rule.start_minute = static_cast<uint8_t>(in.start_minute());
	rule.start_second = static_cast<uint8_t>(in.start_second());
	rule.duration = static_cast<int32_t>(in.duration());
	out = rule;
	return {};
}

} // namespace qarn
