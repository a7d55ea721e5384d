/*
 * Pins down the readers of HTTP dates, Retry-After values, ISO 8601 times and ISO 8601 durations:
 * the values they return and the log records they write. Tests that look at the records put an
 * entry_capture in place as the global logger, because a failure returns zero just as some good
 * texts do and only the notice tells them apart. The last test compares the duration reader with a
 * regular-expression model over all short texts from a small alphabet.
 */
#include "util/time_parse.h"

#include "qarn/log/log.h"
#include "support/captured_log.h"
#include "util/string.h"
#include "util/time.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <limits>
#include <memory>
#include <optional>
// GCC 12 warns about its own std::regex internals at this optimisation level.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace qarn;
using qarn::test::captured_log;
using namespace std::string_literals;

namespace {

constexpr time_point_ns aug_2_utc = 1406985712 * NS_PER_SEC; // 2014-08-02 13:21:52 UTC
constexpr time_point_ns nov_6 = 784111777 * NS_PER_SEC; // 1994-11-06 08:49:37 UTC

// Takes the records of the running test instead of the default logger.
class entry_capture final : public qarn_logger_interface {
public:
	// Swaps itself into the global pointer and keeps the logger it displaced, which the destructor
	// puts back. Two captures alive at once must therefore end in reverse order, or the pointer is
	// left on a destroyed object.
	entry_capture() : previous_(global_log_state.logger.exchange(this)) {}
	~entry_capture() override { global_log_state.logger.store(previous_); }

	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		// Moving the entry out takes ownership and leaves the caller's pointer null, so the record
		// outlives the log call and can be checked afterwards.
		records_.push_back(std::move(entry));
	}

	std::vector<std::string> texts() const
	{
		std::vector<std::string> out;
		for (const auto &r : records_)
			out.push_back(r->to_text());
		return out;
	}

	const log_entry &only() const
	{
		// Throwing ends the test with the record count in the message, instead of handing back a
		// record that is missing or is one of several. The reference returned is good until
		// clear() or the end of the capture.
		if (records_.size() != 1)
			throw std::logic_error(std::to_string(records_.size()) + " records");
		return *records_.front();
	}

	void clear() { records_.clear(); }

private:
	qarn_logger_interface *previous_;
	std::vector<std::unique_ptr<log_entry>> records_;
};

void expect_notice(const log_entry &record, const char *reader, const std::string &text)
{
	EXPECT_EQ(record.tags, LOG_CORVO);
	EXPECT_EQ(record.severity, log_severity::NOTICE);
	EXPECT_STREQ(record.ffl.func, reader);
	EXPECT_EQ(record.to_text(), text);
}

} // namespace

TEST(HttpTime, Reads)
{
	const struct {
		std::string text;
		time_point_ns t;
	} cases[] = {
		{"Sun, 06 Nov 1994 08:49:37 GMT", nov_6},
		{"Sun, 6 Nov 1994 08:49:37 GMT", nov_6},
		{"  Sun,06   Nov 1994 08:49:37 GMT \t", nov_6},
		// The weekday is checked for form only; the zone word is not read.
		{"Mon, 06 Nov 1994 08:49:37 GMT", nov_6},
		{"Sun, 06 Nov 1994 08:49:37 +0200", nov_6},
		{"Sat, 02 Aug 2014 13:21:52 UTC", aug_2_utc},
	};
	entry_capture log;
	for (const auto &c : cases)
		EXPECT_EQ(parse_http_time(c.text), c.t) << c.text;
	EXPECT_TRUE(log.texts().empty());
}

TEST(HttpTime, FailuresGiveZeroAndANotice)
{
	const std::string cases[] = {
		"",
		"Sun, 06 Nov 1994 08:49:37",
		"Sun, 06 Nov 1994 08:49:37 GMT extra",
		"Xyz, 06 Nov 1994 08:49:37 GMT",
		"Sun, 31 Nov 1994 08:49:37 GMT",
		"Sunday, 06-Nov-94 08:49:37 GMT",
		"Sun Nov  6 08:49:37 1994",
		"120",
		// A NUL ends the text for cctz; what follows must not be ignored.
		"Sun, 06 Nov 1994 08:49:37 GMT\0garbage"s,
		// Beyond what 64-bit nanoseconds can hold.
		"Sat, 01 Jan 3000 00:00:00 GMT",
		"Sat, 01 Jan 1000 00:00:00 GMT",
	};
	for (const std::string &text : cases) {
		entry_capture log;
		EXPECT_EQ(parse_http_time(text), 0) << text;
		expect_notice(log.only(), "parse_http_time", "Failed to parse http time from string: " + text);
	}
}

TEST(RetryAfter, SecondsOrDate)
{
	// Fractions of a second are dropped: 90.7 s before the date gives 90, and 1 ns short of a full
	// second gives 0. Dates in the past and negative numbers give 0 as well. A number too long for
	// 64 bits also gives 0, not the upper bound.
	const struct {
		time_point_ns now;
		std::string text;
		int64_t seconds;
	} cases[] = {
		{aug_2_utc, "120", 120},
		{aug_2_utc, " 42", 42},
		{aug_2_utc, "+7", 7},
		{aug_2_utc, "120abc", 120},
		{aug_2_utc, "0", 0},
		{aug_2_utc, "-5", 0},
		{aug_2_utc, "", 0},
		{aug_2_utc, "abc", 0},
		{aug_2_utc, "99999999999999999999", 0},
		{nov_6 - 90700 * NS_PER_MS, "Sun, 06 Nov 1994 08:49:37 GMT", 90},
		{nov_6 - NS_PER_SEC + 1, "Sun, 06 Nov 1994 08:49:37 GMT", 0},
		{aug_2_utc, "Sun, 06 Nov 1994 08:49:37 GMT", 0},
	};
	entry_capture log;
	for (const auto &c : cases)
		EXPECT_EQ(parse_retry_after(c.now, c.text), c.seconds) << c.text;
}

TEST(RetryAfter, WaitsAreBoundedSoCallersCanAddThemToNow)
{
	constexpr int64_t most = MAX_RETRY_AFTER_SECS;
	const struct {
		time_point_ns now;
		std::string text;
		int64_t seconds;
	} cases[] = {
		{aug_2_utc, std::to_string(most), most},
		{aug_2_utc, std::to_string(most + 1), most},
		{aug_2_utc, "9223372036854775807", most},
		{aug_2_utc, "Fri, 31 Dec 2249 23:59:59 GMT", most},
		// Before about 1732 the difference to now no longer fits 64 bits.
		{aug_2_utc, "Sat, 01 Jan 1700 00:00:00 GMT", 0},
		{std::numeric_limits<time_point_ns>::max(), "Sat, 01 Jan 1700 00:00:00 GMT", 0},
		{std::numeric_limits<time_point_ns>::min(), "Fri, 31 Dec 2249 23:59:59 GMT", most},
	};
	captured_log log;
	for (const auto &c : cases) {
		const int64_t seconds = parse_retry_after(c.now, c.text);
		EXPECT_EQ(seconds, c.seconds) << c.text;
		// The sum must fit 64-bit nanoseconds. From aug_2_utc there is room for 9223372036 -
		// 1406985712 = 7816386324 whole seconds, so a wait longer than that would overflow here.
		time_point_ns until = 0;
		EXPECT_FALSE(__builtin_add_overflow(aug_2_utc, seconds * NS_PER_SEC, &until)) << c.text;
	}
}

TEST(RetryAfter, NumberIsTriedAsADateFirst)
{
	entry_capture log;
	EXPECT_EQ(parse_retry_after(aug_2_utc, "30"), 30);
	expect_notice(log.only(), "parse_http_time", "Failed to parse http time from string: 30");

	log.clear();
	// parse_http_time writes a notice for an empty text, so the silence here means the date reader
	// was not asked.
	EXPECT_EQ(parse_retry_after(aug_2_utc, ""), 0);
	EXPECT_TRUE(log.texts().empty());
}

TEST(Iso8601Utc, Reads)
{
	// Fraction digits beyond the ninth are dropped, so .123456789987 gives 123456789 ns. Times
	// before 1970 are negative: half a second before the epoch is -500 ms.
	const struct {
		std::string text;
		time_point_ns t;
	} cases[] = {
		{"20140802132152", aug_2_utc},
		{"2014-08-02T13:21:52.1234Z", aug_2_utc + 123400000},
		{"2014-08-02T13:21:52Z", aug_2_utc},
		{"2014-08-02T13:21:52.123456789987Z", aug_2_utc + 123456789},
		// The zone word is required but the clock time is always UTC.
		{"2014-08-02T13:21:52+02:00", aug_2_utc},
		{"2014-08-02T13:21:52UTC", aug_2_utc},
		{"1969-12-31T23:59:59.5Z", -500 * NS_PER_MS},
		{"19000304050607", -2203613633 * NS_PER_SEC},
	};
	entry_capture log;
	for (const auto &c : cases)
		EXPECT_EQ(parse_iso8601_utc(c.text), c.t) << c.text;
	EXPECT_TRUE(log.texts().empty());
}

TEST(Iso8601Utc, TheSmallestTimePointReadsBackAsItself)
{
	// Printed times are cut toward minus infinity, so the smallest time
	// point prints as a moment a little before it.
	constexpr time_point_ns smallest = std::numeric_limits<time_point_ns>::min();
	// Both texts lie below the smallest time point, -9223372036.854775808 s. The compact one has
	// no fraction and stands for -9223372037 s, about 0.145 s too low, so the reader has to pull
	// it up to the limit instead of failing.
	for (const std::string &text : {format_time_iso8601(smallest), format_time_compact(smallest)})
		EXPECT_EQ(parse_iso8601_utc(text), smallest) << text;
	EXPECT_EQ(parse_iso8601_utc("1677-09-21T00:12:43.145Z"), smallest);
	EXPECT_EQ(parse_iso8601_utc("1677-09-21T00:12:44.000Z"), -9223372036000000000);
	// The last millisecond less than a second below it, and the largest.
	EXPECT_EQ(parse_iso8601_utc("1677-09-21T00:12:42.146Z"), smallest);
	// The upper end needs no such allowance: the largest time point, 9223372036.854775807 s, is
	// cut to .854 when printed, which is within range. One millisecond more is past it and fails
	// below.
	EXPECT_EQ(parse_iso8601_utc("2262-04-11T23:47:16.854Z"), 9223372036854000000);

	captured_log log;
	EXPECT_EQ(parse_iso8601_utc("1677-09-21T00:12:42.100Z"), 0);
	// One millisecond decides it: 42.146 is 0.999224192 s below the limit and reads as the limit,
	// while 42.145 is 1.000224192 s below and fails.
	EXPECT_EQ(parse_iso8601_utc("1677-09-21T00:12:42.145Z"), 0);
	EXPECT_EQ(parse_iso8601_utc("2262-04-11T23:47:16.855Z"), 0);
}

TEST(Iso8601Utc, FailuresGiveZeroAndANotice)
{
	const std::string tail = " and only works for format like '20140802132152' or "
				 "'2014-08-02T13:21:52.1234Z', default to zero";
	const struct {
		std::string text;
		// Set for texts shorter than the fourteen characters of the compact form; their message
		// leaves out the cctz::parse part.
		bool too_short;
	} cases[] = {
		{"", true},
		{"2014-08-02", true},
		{"2014080213215", true},
		{"2014-08-02T13:21:52", false},
		{"20141302132152", false},
		{"2014080213215x", false},
		// Fourteen characters are read in the compact form only.
		{"2014-08-02T13Z", false},
		{"2014-08-02 13:21:52Z", false},
		{"2014-08-02T13:21:52.1234Z trailing", false},
		{"2014-08-02T13:21:52Z\0"s, false},
		{"3000-01-01T00:00:00Z", false},
	};
	for (const auto &c : cases) {
		entry_capture log;
		EXPECT_EQ(try_parse_iso8601_utc(c.text), std::nullopt) << c.text;
		// Checked before the logging reader runs, so the one notice found later can only come from
		// parse_iso8601_utc.
		EXPECT_TRUE(log.texts().empty()) << c.text;
		EXPECT_EQ(parse_iso8601_utc(c.text), 0) << c.text;
		expect_notice(log.only(), "parse_iso8601_utc",
			      "parse_iso8601_utc failed:" + c.text + (c.too_short ? "" : " using cctz::parse") +
				      tail);
	}
}

TEST(Iso8601Utc, TheEpochReadsAsATimeNotAsAFailure)
{
	// parse_iso8601_utc returns 0 both for this text and for a failure; the optional tells them
	// apart, here by holding a 0.
	EXPECT_EQ(try_parse_iso8601_utc("1970-01-01T00:00:00.000Z"), 0);
	EXPECT_EQ(try_parse_iso8601_utc("2014-08-02T13:21:52.1234Z"), aug_2_utc + 123400000);
}

TEST(Iso8601Utc, FromJson)
{
	entry_capture log;
	EXPECT_EQ(time_point_from_json(nlohmann::json("2014-08-02T13:21:52.1234Z")), aug_2_utc + 123400000);
	EXPECT_EQ(time_point_from_json(nlohmann::json("yesterday")), 0);
	EXPECT_EQ(log.texts().size(), 1u);

	for (const auto &[value, type] : {std::pair{nlohmann::json(1406985712), "number"},
					  std::pair{nlohmann::json(), "null"},
					  std::pair{nlohmann::json::object(), "object"}}) {
		// A value that is no string throws, unlike an unreadable string, which gives zero and a
		// notice. An exception other than type_error leaves the loop and fails the test.
		try {
			time_point_from_json(value);
			ADD_FAILURE() << "no error for " << type;
		} catch (const nlohmann::json::type_error &e) {
			EXPECT_EQ(e.id, 302);
			EXPECT_NE(std::string(e.what()).find("type must be string, but is "s + type),
				  std::string::npos)
				<< e.what();
		}
	}
}

TEST(Iso8601Duration, Reads)
{
	// Each field is matched against the whole text on its own and the matches are added, as
	// duration_by_regex below spells out. In "P1DTT5P1DT02.02685S" the days do not match, because
	// no P or D may follow their field, so only the 2.02685 s count. A second dot ends the number,
	// making "PT1.5.2S" 1.5 s, and digits beyond nanoseconds are cut: 1.9 ns gives 1.
	const struct {
		std::string text;
		duration_ns d;
	} cases[] = {
		{"P1D", NS_PER_DAY},
		{"PT1H30M", 90 * NS_PER_MINUTE},
		{"P1DT5S", NS_PER_DAY + 5 * NS_PER_SEC},
		{"PT0.5S", 500 * NS_PER_MS},
		{"P2DT3H4M5.25S", 2 * NS_PER_DAY + 3 * NS_PER_HOUR + 4 * NS_PER_MINUTE + 5250 * NS_PER_MS},
		{"PT36H", 36 * NS_PER_HOUR},
		{"PT5M", 5 * NS_PER_MINUTE},
		{"PT90S", 90 * NS_PER_SEC},
		{"PT1.5.2S", 1500 * NS_PER_MS},
		{"PT.5S", 500 * NS_PER_MS},
		{"PT0.0000000019S", 1},
		// Read as decimals: through a double these came a nanosecond short.
		{"PT2.026S", 2026 * NS_PER_MS},
		{"P1DTT5P1DT02.02685S", 2026850 * NS_PER_US},
		{"PT9223372036.854775807S", std::numeric_limits<duration_ns>::max()},
		{"P1DT", NS_PER_DAY},
		// Digits after the last field are allowed and ignored.
		{"PT1H30", NS_PER_HOUR},
		{"P0010D", 10 * NS_PER_DAY},
		{"PT0S", 0},
		{"P0D", 0},
		// The largest that fit a 64-bit duration.
		{"P106751D", 106751 * NS_PER_DAY},
		{"PT153722867M", 153722867 * NS_PER_MINUTE},
		{"PT9223372036S", 9223372036 * NS_PER_SEC},
		// Matching is not anchored on the first field: only the seconds
		// pattern fits here.
		{"P"s + std::string(100000, '1') + "T1S", NS_PER_SEC},
	};
	entry_capture log;
	for (const auto &c : cases)
		EXPECT_EQ(parse_iso8601_duration(c.text), c.d) << c.text.substr(0, 40);
	EXPECT_TRUE(log.texts().empty());
}

TEST(Iso8601Duration, FailuresGiveZeroAndANotice)
{
	// Three reasons are told apart: the text is empty or does not start with P; no field matches;
	// or a field matches but its number cannot be read or held. "P106751DT24H" is of the last
	// kind: each field fits alone, but 9223286400 s + 86400 s = 9223372800 s passes the limit of
	// about 9223372036.85 s.
	const struct {
		std::string text;
		const char *why;
	} cases[] = {
		{"", "string was "},
		{"pt1h", "string was "},
		{"1D", "string was "},
		{"P1M", "no duration found in string "},
		{"P1Y", "no duration found in string "},
		{"P1W", "no duration found in string "},
		{"PT1.5H", "no duration found in string "},
		{"P", "no duration found in string "},
		{"PT", "no duration found in string "},
		{"P1DX", "no duration found in string "},
		// Numbers that do not fit their field or the 64-bit result.
		{"PT.S", "bad number in string "},
		{"PT..S", "bad number in string "},
		{"PT2147483648H", "bad number in string "},
		{"P2147483647D", "bad number in string "},
		{"P106752D", "bad number in string "},
		{"P106751DT24H", "bad number in string "},
		{"PT2147483647M", "bad number in string "},
		{"PT9223372037S", "bad number in string "},
		{"PT9223372036.854775808S", "bad number in string "},
		{"PT"s + std::string(400, '9') + "S", "bad number in string "},
		{"P1DT.S", "bad number in string "},
	};
	for (const auto &c : cases) {
		entry_capture log;
		EXPECT_EQ(parse_iso8601_duration(c.text), 0) << c.text;
		const log_entry &record = log.only();
		// A text of any length is shown by its start.
		expect_notice(record, "parse_iso8601_duration",
			      "parse_iso8601_duration failed, "s + c.why + util_log_text(c.text));
		const auto *kv = std::get_if<log_kv>(&record.parts.back());
		ASSERT_NE(kv, nullptr);
		EXPECT_STREQ(kv->key, "value");
	}
}

namespace {

// The reader's contract written with the regular expressions themselves.
std::optional<duration_ns> duration_by_regex(const std::string &text)
{
	// regex_match has to cover the whole text, so each pattern lists what may stand before and
	// after its field. Being static, the patterns are compiled once for the 66429 calls the test
	// below makes.
	static const std::regex days("(?:P)([0-9]+)(?:D)(?:[THMS0-9.]*)");
	static const std::regex hours("(?:[PD0-9]*)(?:T)([0-9]+)(?:H)(?:[MS0-9.]*)");
	static const std::regex minutes("(?:[PDT0-9]*)(?:T|H)([0-9]+)(?:M)(?:[S0-9.]*)");
	static const std::regex seconds("(?:[PDTMH0-9]*)(?:T|M|H)([0-9.]+)(?:S)");
	if (text.empty() || text[0] != 'P')
		return std::nullopt;
	const std::pair<const std::regex *, duration_ns> whole_fields[] = {
		{&days, NS_PER_DAY}, {&hours, NS_PER_HOUR}, {&minutes, NS_PER_MINUTE}};
	std::smatch m;
	// Keeps a reading of zero, such as "PT0S", apart from a text in which no field matched.
	bool any = false;
	duration_ns total = 0;
	try {
		for (const auto &[pattern, unit] : whole_fields) {
			if (std::regex_match(text, m, *pattern)) {
				any = true;
				// Neither stoi nor the sum can overflow for the texts given here: the largest is
				// "P5555D", 5555 days, against a limit of 106751.
				total += std::stoi(m[1]) * unit;
			}
		}
		if (std::regex_match(text, m, seconds)) {
			any = true;
			// stod stops at a second dot, and throws for dots without a digit.
			total += static_cast<duration_ns>(std::stod(m[1]) * NS_PER_SEC);
		}
	} catch (const std::exception &) {
		// Drops the fields already added: "P5DT.S" is a failure, not five days.
		return std::nullopt;
	}
	if (!any)
		return std::nullopt;
	return total;
}

} // namespace

TEST(Iso8601Duration, AgreesWithTheRegularExpressionsOnEveryShortText)
{
	const std::string alphabet = "PDTHMS05.";
	entry_capture log;
	std::vector<std::string> texts = {"P"};
	// Each round appends the nine characters to every text of the round before, all starting with
	// P: 9 texts, then 81, up to 59049 in the fifth.
	for (size_t length = 1; length <= 5; ++length) {
		std::vector<std::string> longer;
		for (const std::string &t : texts)
			for (char c : alphabet)
				longer.push_back(t + c);
		for (const std::string &text : longer) {
			const std::optional<duration_ns> expected = duration_by_regex(text);
			const duration_ns got = parse_iso8601_duration(text);
			EXPECT_EQ(got, expected.value_or(0)) << text;
			// A reading of zero, as PT0S, writes no record; a failure does.
			EXPECT_EQ(log.texts().size(), expected ? 0u : 1u) << text;
			// Without this the next text's count would include this one's notice.
			log.clear();
		}
		texts = std::move(longer);
	}
}
