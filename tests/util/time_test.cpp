/*
 * Checks the texts made from time points and durations: UTC forms, local forms through
 * test::fixed_zone, and durations in seconds and in ISO 8601 form. The UTC test runs one table of
 * times through the formatters and the JSON writer, so each row shows how the forms differ for
 * zero, for times before 1970 and at the ends of the 64-bit range.
 */
#include "util/time.h"

#include "tests/util/fixed_zone.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

using namespace qarn;

namespace {

// 2014-08-02 13:21:52 UTC, a Saturday with a one-digit day of the month.
constexpr time_point_ns aug_2 = 1406985712 * NS_PER_SEC;

std::string time_of_day(time_point_ns t)
{
	std::ostringstream out;
	print_time_of_day_utc(out, t);
	return out.str();
}

struct utc_case {
	time_point_ns t;
	const char *utc;
	const char *utc_ms;
	const char *compact;
	const char *iso8601;
	const char *time_of_day;
};

} // namespace

TEST(TimeText, UtcForms)
{
	// The row for -1500 ms shows the two roundings: down to -2 s it is 23:59:58 with .500 left
	// over, toward zero to -1 s it is 23:59:59. At the smallest time point the same split gives
	// 00:12:43 and 00:12:44.
	const utc_case cases[] = {
		{aug_2 + 123456789, "UTC:Sat Aug  2 13:21:52 2014", "UTC:Sat Aug  2 13:21:52.123 2014",
		 "20140802132152", "2014-08-02T13:21:52.123Z", "13:21:52"},
		// Milliseconds are truncated, not rounded.
		{aug_2 + 123900000, "UTC:Sat Aug  2 13:21:52 2014", "UTC:Sat Aug  2 13:21:52.123 2014",
		 "20140802132152", "2014-08-02T13:21:52.123Z", "13:21:52"},
		{aug_2 + 999999999, "UTC:Sat Aug  2 13:21:52 2014", "UTC:Sat Aug  2 13:21:52.999 2014",
		 "20140802132152", "2014-08-02T13:21:52.999Z", "13:21:52"},
		{aug_2 + 10 * NS_PER_DAY, "UTC:Tue Aug 12 13:21:52 2014", "UTC:Tue Aug 12 13:21:52.000 2014",
		 "20140812132152", "2014-08-12T13:21:52.000Z", "13:21:52"},
		// Time 0 is "no time" only for the "UTC:" texts.
		{0, "", "", "19700101000000", "1970-01-01T00:00:00.000Z", "00:00:00"},
		{1, "UTC:Thu Jan  1 00:00:00 1970", "UTC:Thu Jan  1 00:00:00.000 1970", "19700101000000",
		 "1970-01-01T00:00:00.000Z", "00:00:00"},
		// Before 1970 the seconds round down; the time of day truncates toward
		// zero instead.
		{-1, "UTC:Wed Dec 31 23:59:59 1969", "UTC:Wed Dec 31 23:59:59.999 1969", "19691231235959",
		 "1969-12-31T23:59:59.999Z", "00:00:00"},
		{-1500 * NS_PER_MS, "UTC:Wed Dec 31 23:59:58 1969", "UTC:Wed Dec 31 23:59:58.500 1969",
		 "19691231235958", "1969-12-31T23:59:58.500Z", "23:59:59"},
		{-2203613633 * NS_PER_SEC, "UTC:Sun Mar  4 05:06:07 1900", "UTC:Sun Mar  4 05:06:07.000 1900",
		 "19000304050607", "1900-03-04T05:06:07.000Z", "05:06:07"},
		// The ends of the 64-bit range.
		{std::numeric_limits<time_point_ns>::max(), "UTC:Fri Apr 11 23:47:16 2262",
		 "UTC:Fri Apr 11 23:47:16.854 2262", "22620411234716", "2262-04-11T23:47:16.854Z",
		 "23:47:16"},
		{std::numeric_limits<time_point_ns>::min(), "UTC:Tue Sep 21 00:12:43 1677",
		 "UTC:Tue Sep 21 00:12:43.145 1677", "16770921001243", "1677-09-21T00:12:43.145Z",
		 "00:12:44"},
	};
	for (const utc_case &c : cases) {
		SCOPED_TRACE(c.t);
		EXPECT_EQ(format_time_utc(c.t), c.utc);
		EXPECT_EQ(format_time_utc_ms(c.t), c.utc_ms);
		EXPECT_EQ(format_time_compact(c.t), c.compact);
		EXPECT_EQ(format_time_iso8601(c.t), c.iso8601);
		EXPECT_EQ(time_of_day(c.t), c.time_of_day);

		// Starts as a number, so the checks show that time_point_to_json replaces what was there.
		nlohmann::json value = 42;
		time_point_to_json(value, c.t);
		ASSERT_TRUE(value.is_string());
		EXPECT_EQ(value.get<std::string>(), c.iso8601);
	}
}

TEST(TimeText, TimeOfDayLeavesTheStreamAsItWas)
{
	std::ostringstream out;
	out << std::hex << 255 << ' ';
	// The stream is in hex here: the hour 13 + 5 = 18 must still print in decimal, and the 255
	// after it in hex again.
	print_time_of_day_utc(out, aug_2 + 5 * NS_PER_HOUR);
	out << ' ' << 255;
	EXPECT_EQ(out.str(), "ff 18:21:52 ff");
}

TEST(TimeText, LocalZoneForms)
{
	const test::fixed_zone utc;
	EXPECT_EQ(format_time_in_zone(utc, aug_2), "Sat Aug  2 13:21:52 2014");

	const test::fixed_zone stockholm("Europe/Stockholm");
	// Without the zone's data the offsets below could not hold, so the test stops here.
	ASSERT_TRUE(stockholm.has_zone());
	// 200 days before 2 August is 14 January, when Stockholm is one hour ahead of UTC instead of
	// two: 13:21:52 shows as 14:21:52, not 15:21:52.
	const time_point_ns winter = aug_2 - 200 * NS_PER_DAY + 7 * NS_PER_MS;

	EXPECT_EQ(format_time_in_zone(stockholm, aug_2 + 123456789), "Sat Aug  2 15:21:52 2014");
	EXPECT_EQ(format_time_in_zone(stockholm, winter), "Tue Jan 14 14:21:52 2014");
	EXPECT_EQ(format_time_in_zone_ms(stockholm, aug_2 + 123456789), "Sat Aug  2 15:21:52.123 2014");
	EXPECT_EQ(format_time_in_zone_ms(stockholm, winter), "Tue Jan 14 14:21:52.007 2014");
	EXPECT_EQ(format_time_of_day_in_zone(stockholm, aug_2), "15:21:52");
	EXPECT_EQ(format_time_of_day_in_zone(stockholm, winter), "14:21:52");

	for (auto format : {format_time_in_zone, format_time_in_zone_ms, format_time_of_day_in_zone})
		EXPECT_EQ(format(stockholm, 0), "");

	// Only the plain text refuses times before 1970.
	EXPECT_EQ(format_time_in_zone(stockholm, -1500 * NS_PER_MS), "(bad: -1.500000)");
	// -1 ns is -0.000000001 s; six decimals round it to zero but the sign stays.
	EXPECT_EQ(format_time_in_zone(stockholm, -1), "(bad: -0.000000)");
	// With the zone one hour ahead of UTC, the last nanosecond of 1969 falls on 1 January 1970
	// local time.
	EXPECT_EQ(format_time_in_zone_ms(stockholm, -1), "Thu Jan  1 00:59:59.999 1970");
	EXPECT_EQ(format_time_of_day_in_zone(stockholm, -1), "00:59:59");
}

TEST(TimeText, DurationInSeconds)
{
	EXPECT_EQ(format_duration_seconds(1500 * NS_PER_MS), "1.5000 seconds");
	EXPECT_EQ(format_duration_seconds(-250 * NS_PER_MS), "-0.2500 seconds");
	EXPECT_EQ(format_duration_seconds(10 * NS_PER_SEC), "10.0000 seconds");
	EXPECT_EQ(format_duration_seconds(0), "0.0000 seconds");
	// The fourth decimal is worth 100000 ns, so these two lie just either side of its half, 50000
	// ns, and show rounding rather than truncation.
	EXPECT_EQ(format_duration_seconds(49999), "0.0000 seconds");
	EXPECT_EQ(format_duration_seconds(50001), "0.0001 seconds");
}

TEST(TimeText, Iso8601Duration)
{
	// Time below a millisecond is cut, so 999999 ns is "PT0S". Fields of zero are left out, like
	// the minutes in "PT1H5S", and the T goes too when only days remain; the fraction has three
	// digits or is absent. A negative duration gives a message instead of an ISO text.
	const struct {
		duration_ns d;
		const char *text;
	} cases[] = {
		{0, "PT0S"},
		{400 * NS_PER_US, "PT0S"},
		{999999, "PT0S"},
		{NS_PER_SEC, "PT1S"},
		{NS_PER_SEC + 500 * NS_PER_US, "PT1S"},
		{1001 * NS_PER_MS, "PT1.001S"},
		{1500 * NS_PER_MS, "PT1.500S"},
		{59999 * NS_PER_MS, "PT59.999S"},
		{90 * NS_PER_SEC, "PT1M30S"},
		{NS_PER_HOUR, "PT1H"},
		{NS_PER_HOUR + 5 * NS_PER_SEC, "PT1H5S"},
		{26 * NS_PER_HOUR, "P1DT2H"},
		{NS_PER_DAY, "P1D"},
		{NS_PER_DAY + 250 * NS_PER_US, "P1D"},
		{3 * NS_PER_DAY + 4 * NS_PER_HOUR + 5 * NS_PER_MINUTE + 6007 * NS_PER_MS, "P3DT4H5M6.007S"},
		{std::numeric_limits<duration_ns>::max(), "P106751DT23H47M16.854S"},
		{-NS_PER_SEC, "Invalid duration: -1.0000 seconds"},
		{-1, "Invalid duration: -0.0000 seconds"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(format_iso8601_duration(c.d), c.text) << c.d;
}

