/*
 * Checks that texts meant for the log are cut at 5000 bytes with a marker after them, and that a
 * json_parse_error is logged as one record at the place it carries.
 */
#include "util/json_log.h"

#include "support/capture_logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qarn;
using qarn::test::capture_logger;

TEST(JsonDumpForLog, BoundedAt5000Bytes)
{
	// A string value dumps with its two quotes.
	const nlohmann::json exact = std::string(4998, 'x');
	EXPECT_EQ(json_dump_for_log(exact), '"' + std::string(4998, 'x') + '"');

	const nlohmann::json over = std::string(4999, 'x');
	// The dump is 5001 bytes, so the closing quote is cut off and the marker follows the 4999th x.
	EXPECT_EQ(json_dump_for_log(over), '"' + std::string(4999, 'x') + "... (truncated)");

	EXPECT_EQ(json_dump_for_log(nlohmann::json{{"a", {1, 2}}, {"b", "c"}}), R"({"a":[1,2],"b":"c"})");
}

TEST(JsonDumpForLog, LargeBodyKeepsItsFirst5000Bytes)
{
	nlohmann::json body = nlohmann::json::array();
	for (int i = 0; i < 2000; ++i)
		body.push_back({{"id", i}, {"title", "t\xC3\xA9 \"quoted\""}, {"d", 1.5}});
	const std::string full = body.dump();
	ASSERT_GT(full.size(), 5000u);
	EXPECT_EQ(json_dump_for_log(body), full.substr(0, 5000) + "... (truncated)");
}

TEST(JsonDumpForLog, InvalidUtf8IsReplacedNotRaised)
{
	// The literal is split because \xFF followed by b would be read as one longer hex escape. The
	// lone byte FF comes out as U+FFFD, the bytes EF BF BD.
	const nlohmann::json bad = {{"s", std::string("a\xFF" "b")}};
	EXPECT_EQ(json_dump_for_log(bad), "{\"s\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(TruncateForLog, Boundary)
{
	EXPECT_EQ(truncate_for_log(""), "");
	const std::string exact(5000, 'y');
	EXPECT_EQ(truncate_for_log(exact), exact);
	const std::string over = std::string(5000, 'y') + "z";
	EXPECT_EQ(truncate_for_log(over), exact + "... (truncated)");
}

TEST(JsonParseError, LogsOneErrorRecordAtItsOwnPlace)
{
	capture_logger logs;
	const json_parse_error error{"unexpected end", "{\"a\":", {"src/reader.cpp", "read_it", 12, nullptr}};
	error.log(LOG_GRAPHQL);
	ASSERT_EQ(logs.entries.size(), 1u);
	const log_entry &entry = *logs.entries[0];
	EXPECT_EQ(entry.severity, log_severity::ERROR);
	EXPECT_EQ(entry.tags, LOG_GRAPHQL);
	EXPECT_STREQ(entry.ffl.func, "read_it");
	EXPECT_EQ(entry.ffl.line, 12);
	EXPECT_EQ(entry.to_text(), "unexpected end\nRaw JSON: {\"a\":");

	// ERROR stays on for the other tags, so the count of 1 shows that the tag mask is checked, not
	// only the severity.
	capture_logger::set_enabled(log_severity::ERROR, ~LOG_GRAPHQL);
	error.log(LOG_GRAPHQL);
	EXPECT_EQ(logs.entries.size(), 1u) << "nothing when ERROR is off for the tags";
}
