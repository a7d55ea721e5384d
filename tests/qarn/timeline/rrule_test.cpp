#include "qarn/timeline/rrule.h"

#include "qarn/timeline/timezone_module.h"
#include "util/json.h"
#include "util/string.h"

#include "protos/module-data/module_data.pb.h"
#include "util/thread_role.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace qarn;

namespace {

constexpr int64_t NS = 1000000000;
constexpr int64_t HOUR = 3600;

qarn_rrule parsed(const char *rule, const char *start, int32_t duration)
{
	qarn_rrule r;
	EXPECT_EQ(r.parse(rule, start, duration), qarn_rrule::PARSE_OK) << rule;
	return r;
}

class zone_fixture {
public:
	explicit zone_fixture(const std::string &name) { EXPECT_EQ(zone.set_olson(name), nullptr) << name; }

	// A local time that occurs once.
	time_point_ns at(int y, int mo, int d, int h, int mi = 0, int s = 0) const
	{
		const auto found = zone.get_time_zone().lookup(cctz::civil_second(y, mo, d, h, mi, s));
		EXPECT_EQ(found.kind, cctz::time_zone::civil_lookup::UNIQUE);
		return static_cast<time_point_ns>(found.pre.time_since_epoch().count()) * NS;
	}

	// The zone module belongs to the application thread, which the test is.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	qarn_timezone zone;
};

// One change of a zone's offset as zdump -v reports it: the instant of the
// new offset and the offsets before and after.
struct transition {
	int64_t instant;
	int64_t offset_before;
	int64_t offset_after;
};

std::vector<transition> zdump_transitions(const std::string &zone, int year)
{
	const std::string command = "zdump -v -c " + std::to_string(year) + "," + std::to_string(year + 1) + " " + zone;
	std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
	std::vector<std::pair<int64_t, int64_t>> lines;
	char buffer[512];
	while (pipe && fgets(buffer, sizeof(buffer), pipe.get())) {
		std::istringstream line(buffer);
		std::string name, wday, mon, day, time, yr, ut;
		line >> name >> wday >> mon >> day >> time >> yr >> ut;
		const std::string text(buffer);
		const size_t gmtoff = text.find("gmtoff=");
		if (ut != "UT" || gmtoff == std::string::npos)
			continue;
		std::tm tm{};
		const std::string when = mon + " " + day + " " + time + " " + yr;
		if (!strptime(when.c_str(), "%b %d %H:%M:%S %Y", &tm))
			continue;
		lines.emplace_back(timegm(&tm), std::stoll(text.substr(gmtoff + 7)));
	}
	std::vector<transition> found;
	for (size_t i = 1; i < lines.size(); ++i)
		if (lines[i].first == lines[i - 1].first + 1 && lines[i].second != lines[i - 1].second)
			found.push_back({lines[i].first, lines[i - 1].second, lines[i].second});
	return found;
}

} // namespace

TEST(RecurrenceRule, ParsesKeysAndRefusesWhatItDoesNotKnow)
{
	qarn_rrule r;
	ASSERT_EQ(r.parse("FREQ=WEEKLY;BYDAY=MO", "080000", 3600), qarn_rrule::PARSE_OK);
	EXPECT_EQ(r.by_day, 2);
	EXPECT_EQ(r.freq, 5);
	EXPECT_EQ(r.interval, 1);
	EXPECT_EQ(r.start_hour, 8);
	EXPECT_EQ(r.duration, 3600);
	EXPECT_EQ(r.to_string(), "DTSTART: 08:00:00 DURATION: 3600, FREQ: 'WEEKLY', BYDAY: 'MO'");

	const struct {
		const char *rule;
		const char *start;
		int32_t duration;
		int expected;
	} cases[] = {
		{"FREQ=DAILY;", "080000", 60, qarn_rrule::PARSE_UNKNOWN_KEY},
		{"", "080000", 60, qarn_rrule::PARSE_UNKNOWN_KEY},
		{nullptr, "080000", 60, qarn_rrule::PARSE_UNKNOWN_KEY},
		{"FREQ=DAILY;;BYDAY=MO", "080000", 60, qarn_rrule::PARSE_UNKNOWN_KEY},
		{"freq=DAILY", "080000", 60, qarn_rrule::PARSE_UNKNOWN_KEY},
		{"FREQ=DAILY", "08000", 60, qarn_rrule::PARSE_BAD_START},
		{"FREQ=DAILY", "0800000", 60, qarn_rrule::PARSE_BAD_START},
		{"BOGUS", "080000", 0, qarn_rrule::PARSE_BAD_DURATION},
		{"FREQ=DAILY", "080000", -5, qarn_rrule::PARSE_BAD_DURATION},
		// A key without a value changes nothing and is no error.
		{"FREQ;INTERVAL;BYDAY", "080000", 60, qarn_rrule::PARSE_OK},
	};
	for (const auto &c : cases)
		EXPECT_EQ(r.parse(c.rule, c.start, c.duration), c.expected) << (c.rule ? c.rule : "null");
	EXPECT_EQ(r.interval, 1);
	EXPECT_EQ(r.by_day, 0);

	// Unknown values and day lists leave the field alone; later keys win.
	r = parsed("BYDAY=TU;BYDAY=MO,TU;FREQ=FORTNIGHTLY;INTERVAL=300", "120000", 60);
	EXPECT_EQ(r.by_day, qarn_rrule::TU);
	EXPECT_EQ(r.freq, qarn_rrule::DAILY);
	EXPECT_EQ(r.interval, 44);
	EXPECT_EQ(r.parse(std::string(1024, 'A').c_str(), "080000", 60), qarn_rrule::PARSE_UNKNOWN_KEY);

	// A start is a time a clock shows, in six digits and nothing else.
	for (const char *start : {"087500", "082999", "240000", "235960", "0a0000", "-10000", "08 000", "+80000",
				  "\0\0\0\0\0\0", "99zz99"})
		EXPECT_EQ(r.parse("BYDAY=MO", std::string(start, 6), 60), qarn_rrule::PARSE_BAD_START) << start;
	for (const char *start : {"000000", "235959", "120000"})
		EXPECT_EQ(r.parse("BYDAY=MO", start, 60), qarn_rrule::PARSE_OK) << start;
}

TEST(RecurrenceRule, WindowsOfWeeklyAndDailyRules)
{
	zone_fixture z("Europe/Stockholm");
	// Monday 2026-01-12, Sunday 2026-01-11; winter time, no change near.
	const qarn_rrule monday = parsed("FREQ=WEEKLY;BYDAY=MO", "080000", 3600);
	const rrule_window today{z.at(2026, 1, 12, 8), z.at(2026, 1, 12, 9)};
	EXPECT_EQ(monday.get_window(z.zone, z.at(2026, 1, 12, 8, 30)), today);
	EXPECT_TRUE(monday.contains(z.zone, z.at(2026, 1, 12, 8, 30)));
	EXPECT_EQ(monday.get_window(z.zone, z.at(2026, 1, 12, 9)), today);
	EXPECT_FALSE(monday.contains(z.zone, z.at(2026, 1, 12, 9)));
	EXPECT_EQ(monday.get_window(z.zone, z.at(2026, 1, 12, 10)).start, z.at(2026, 1, 19, 8));
	EXPECT_EQ(monday.get_window(z.zone, z.at(2026, 1, 14, 10)).start, z.at(2026, 1, 19, 8));

	// Sunday night into Monday.
	const qarn_rrule sunday_night = parsed("FREQ=WEEKLY;BYDAY=SU", "220000", 4 * HOUR);
	const rrule_window night{z.at(2026, 1, 11, 22), z.at(2026, 1, 12, 2)};
	EXPECT_EQ(sunday_night.get_window(z.zone, z.at(2026, 1, 12, 1)), night);
	EXPECT_TRUE(sunday_night.contains(z.zone, z.at(2026, 1, 12, 1)));

	// A daily slot across midnight holds 01:00 of the next day, and its next
	// start is the same evening, not a week later.
	const qarn_rrule daily_night = parsed("FREQ=DAILY", "220000", 4 * HOUR);
	EXPECT_EQ(daily_night.get_window(z.zone, z.at(2026, 1, 13, 1)),
		  (rrule_window{z.at(2026, 1, 12, 22), z.at(2026, 1, 13, 2)}));
	EXPECT_TRUE(daily_night.contains(z.zone, z.at(2026, 1, 13, 1)));
	EXPECT_EQ(daily_night.get_window(z.zone, z.at(2026, 1, 13, 3)).start, z.at(2026, 1, 13, 22));
	EXPECT_TRUE(daily_night.contains(z.zone, z.at(2026, 1, 13, 23)));
	const qarn_rrule daily_morning = parsed("FREQ=DAILY", "080000", 3600);
	EXPECT_EQ(daily_morning.get_window(z.zone, z.at(2026, 1, 13, 10)).start, z.at(2026, 1, 14, 8));
	// A window longer than a day is found from its first day.
	const qarn_rrule long_daily = parsed("FREQ=DAILY", "120000", 30 * HOUR);
	EXPECT_EQ(long_daily.get_window(z.zone, z.at(2026, 1, 14, 17)).start, z.at(2026, 1, 13, 12));

	// INTERVAL has no date to count from: it is kept, not applied.
	const qarn_rrule every_third = parsed("FREQ=DAILY;INTERVAL=3", "080000", 3600);
	EXPECT_EQ(every_third.interval, 3);
	EXPECT_EQ(every_third.get_window(z.zone, z.at(2026, 1, 13, 10)),
		  daily_morning.get_window(z.zone, z.at(2026, 1, 13, 10)));
	EXPECT_NE(every_third.hash(0), daily_morning.hash(0));

	// Any other rule without a day: the date asked about, then every 7 days.
	const qarn_rrule weekly_no_day = parsed("FREQ=WEEKLY", "080000", 3600);
	EXPECT_EQ(weekly_no_day.get_window(z.zone, z.at(2026, 1, 13, 10)).start, z.at(2026, 1, 20, 8));
	EXPECT_EQ(weekly_no_day.get_window(z.zone, z.at(2026, 1, 13, 7)).start, z.at(2026, 1, 13, 8));
}

// The windows of a whole local day and of starts inside the changed hour,
// on every offset change of 2026 that zdump -v lists for the zone.
TEST(RecurrenceRule, WindowsAcrossOffsetChangesMatchZdump)
{
	for (const char *name : {"Europe/Stockholm", "America/New_York", "Australia/Lord_Howe"}) {
		SCOPED_TRACE(name);
		const std::vector<transition> changes = zdump_transitions(name, 2026);
		ASSERT_EQ(changes.size(), 2u) << "zdump lists the zone's two changes of 2026";
		zone_fixture z(name);
		for (const transition &change : changes) {
			// The local date of the change, from the offset after it.
			const int64_t local_after = change.instant + change.offset_after;
			const cctz::civil_day day = cctz::civil_day(cctz::civil_second(1970, 1, 1, 0, 0, 0) + local_after);
			const int64_t midnight = (day - cctz::civil_day(1970, 1, 1)) * 86400;
			const rrule_window expected_day{(midnight - change.offset_before) * NS,
							(midnight + 86400 - change.offset_after) * NS};
			const qarn_rrule whole_day = parsed("FREQ=DAILY", "000000", 86400);
			EXPECT_EQ(whole_day.get_window(z.zone, change.instant * NS), expected_day);
			EXPECT_EQ(expected_day.end - expected_day.start,
				  (86400 - (change.offset_after - change.offset_before)) * NS);

			// A start in the changed hour: in a gap it opens at the change;
			// repeated, at its earlier instant. The end keeps its wall time.
			const int64_t local_change = change.instant + change.offset_before;
			const int64_t start_local = local_change + (change.offset_after > change.offset_before ? 60 : -60);
			const cctz::civil_second start_civil = cctz::civil_second(1970, 1, 1, 0, 0, 0) + start_local;
			char start_text[16];
			snprintf(start_text, sizeof(start_text), "%02d%02d%02d", start_civil.hour(),
				 start_civil.minute(), start_civil.second());
			const qarn_rrule in_change = parsed("FREQ=DAILY", start_text, 3 * HOUR);
			const rrule_window window = in_change.get_window(z.zone, change.instant * NS);
			const int64_t expected_start = change.offset_after > change.offset_before
							       ? change.instant
							       : start_local - change.offset_before;
			EXPECT_EQ(window.start, expected_start * NS) << start_text;
			EXPECT_EQ(window.end, (start_local + 3 * HOUR - change.offset_after) * NS) << start_text;
		}
	}
}

TEST(RecurrenceRule, HashJsonAndStoredFormKeepEveryField)
{
	qarn_rrule r = parsed("FREQ=WEEKLY;BYDAY=SA;INTERVAL=2", "235959", 7200);
	rrule_data data;
	r.pack(data);
	qarn_rrule back;
	ASSERT_FALSE(qarn_rrule::unpack(data, back));
	EXPECT_EQ(back, r);
	// The hash covers the 16 bytes in field order, little-endian.
	const unsigned char bytes[16] = {7, 0, 0, 0, 5, 0, 0, 0, 2, 23, 59, 59, 0x20, 0x1c, 0, 0};
	EXPECT_EQ(r.hash(0x811c9dc5u), fnv1a_32_bytes(0x811c9dc5u, bytes, sizeof(bytes)));
	EXPECT_EQ(json_to_string(r.get_json().get()),
		  R"({ "freq": "WEEKLY", "byday": "SA", "dtstart_hour": 23, "dtstart_minute": 59, "dtstart_second": 59, "duration": 7200 })");

	// Stored values outside the tables show as undefined and never crash.
	data.set_by_day(42);
	data.set_freq(-3);
	qarn_rrule odd;
	ASSERT_FALSE(qarn_rrule::unpack(data, odd));
	EXPECT_NE(odd.to_string().find("'undefined'"), std::string::npos);
	zone_fixture z("UTC");
	EXPECT_LE(odd.get_window(z.zone, 0).start, odd.get_window(z.zone, 0).end);

	// A stored start is refused as the back end's would be, also where its
	// low byte alone would look like a time (300 is 44 in a byte).
	const struct {
		uint32_t hour, minute, second;
	} starts[] = {{24, 0, 0}, {300, 0, 0}, {268, 0, 0}, {8, 60, 0}, {8, 0, 60}, {8, 29, 99}};
	for (const auto &start : starts) {
		rrule_data bad;
		r.pack(bad);
		bad.set_start_hour(start.hour);
		bad.set_start_minute(start.minute);
		bad.set_start_second(start.second);
		qarn_rrule kept = r;
		EXPECT_EQ(ret_code(qarn_rrule::unpack(bad, kept)), FAIL_BAD_DATA) << start.hour << ":" << start.minute;
		EXPECT_EQ(kept, r);
	}
}
