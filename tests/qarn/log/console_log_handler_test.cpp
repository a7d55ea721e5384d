#include "qarn/log/console_log_handler.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <string>

namespace qarn {
namespace {

const std::string YELLOW = "\x1b[33m";
const std::string GREEN = "\x1b[32m";
const std::string WHITE = "\x1b[37m";
const std::string BLUE = "\x1b[34m";
const std::string RED = "\x1b[31m";
const std::string RESET = "\x1b[0m";

// 2014-08-02 09:05:03.5 UTC
constexpr time_point_ns MORNING = 1406970303LL * NS_PER_SEC + 500 * NS_PER_MS;

log_entry http_warning()
{
	log_entry entry;
	entry.tags = LOG_HTTP;
	entry.severity = log_severity::WARN;
	entry.thread = "corvo";
	entry.time = MORNING;
	entry.ffl = qarn_ffl{"/src/qarn/app.cpp", "start", 42, nullptr};
	entry.append("slow reply");
	return entry;
}

std::string line_of(const log_entry &entry, bool colors)
{
	console_log_handler handler(colors);
	testing::internal::CaptureStdout();
	handler.log(entry, true);
	return testing::internal::GetCapturedStdout();
}

const std::string LOCATION = "        app.cpp:42   ";

TEST(ConsoleLogHandler, ColouredLine)
{
	EXPECT_EQ(line_of(http_warning(), true), "09:05:03 " + YELLOW + " WARN   " + GREEN + "     corvo " + RESET +
							 " http" + std::string(12, ' ') + LOCATION + " " +
							 "slow reply\n");
}

TEST(ConsoleLogHandler, PlainLine)
{
	EXPECT_EQ(line_of(http_warning(), false),
		  "09:05:03 WARN  corvo      http " + LOCATION + " slow reply" + std::string(12, ' ') + "\n");
}

TEST(ConsoleLogHandler, NoSourceFileGivesAnEmptyLocation)
{
	log_entry entry = http_warning();
	entry.ffl = {};
	const std::string line = line_of(entry, true);
	EXPECT_TRUE(line.ends_with(" http" + std::string(12, ' ') + std::string(22, ' ') + "slow reply\n"))
		<< line;
}

TEST(ConsoleLogHandler, LongValuesPushTheLineRight)
{
	log_entry entry = http_warning();
	entry.thread = "fifteen-chars-x";
	entry.ffl.file = "dir/a_source_file_name_of_30_ch.cpp";
	entry.ffl.line = 1234567;
	entry.tags = LOG_HTTP | LOG_DNS;
	EXPECT_EQ(line_of(entry, false),
		  "09:05:03 WARN  fifteen-char   unknown a_source_file_name_of_30_ch.cpp:1234567 slow reply"
		  "            \n");
}

TEST(ConsoleLogHandler, SeverityAndThreadColours)
{
	struct {
		log_severity severity;
		const char *thread;
		std::string prefix;
	} const cases[] = {
		{log_severity::DEBUG, "qarn", "\x1b[35m DEBUG  \x1b[37m      qarn "},
		{log_severity::INFO, "request", "\x1b[36m INFO   \x1b[35m   request "},
		{log_severity::NOTICE, "corvox", "\x1b[37m NOTICE \x1b[37m    corvox "},
		{log_severity::ERROR, "", "\x1b[31m ERROR  \x1b[37m           "},
		{log_severity::no_severity, "log", "\x1b[37m no_severity \x1b[37m       log "},
	};
	for (const auto &c : cases) {
		log_entry entry = http_warning();
		entry.severity = c.severity;
		entry.thread = c.thread;
		const std::string line = line_of(entry, true);
		EXPECT_EQ(line.substr(9, c.prefix.size()), c.prefix) << line;
	}
}

TEST(ConsoleLogHandler, ColouredValuesInTheMessage)
{
	log_entry entry = http_warning();
	entry.parts.clear();
	entry.append("paired: ");
	entry.append(log_kv{"paired", false, 2});
	const std::string line = line_of(entry, true);
	EXPECT_TRUE(line.ends_with("paired: " + BLUE + RED + "FALSE" + RESET + "\n")) << line;
}

TEST(ConsoleLogHandler, NameStatusAndMasks)
{
	for (bool colors : {true, false}) {
		console_log_handler handler(colors);
		EXPECT_STREQ(handler.get_name(), "console");
		for (uint64_t mask : handler.enabled_masks())
			EXPECT_EQ(mask, 0u);
		json_ptr status = handler.get_status();
		EXPECT_STREQ(json_object_to_json_string_ext(status.get(), JSON_C_TO_STRING_PLAIN),
			     colors ? "{\"colors\":true}" : "{\"colors\":false}");
		EXPECT_FALSE(handler.clean_log_dir(MORNING, NS_PER_SEC, 100));
		EXPECT_FALSE(handler.copy_logs_to_dir("/nonexistent"));
	}
}

TEST(ConsoleLogHandler, TimeOfDayAtTheEdges)
{
	struct {
		time_point_ns time;
		const char *text;
	} const cases[] = {
		{0, "00:00:00"},
		{NS_PER_SEC - 1, "00:00:00"},
		{86399LL * NS_PER_SEC, "23:59:59"},
		{-NS_PER_SEC, "23:59:59"},
	};
	for (const auto &c : cases) {
		log_entry entry = http_warning();
		entry.time = c.time;
		EXPECT_EQ(line_of(entry, false).substr(0, 8), c.text) << c.time;
	}
}

} // namespace
} // namespace qarn
