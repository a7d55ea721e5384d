/*
 * Pins the text the log writes for JSON: the dump helper, the plain truncation helper, and the
 * record that a json_parse_error logs. The size tests work on strings alone, while the parse error
 * tests install captured_log first and then read back what error.log submitted.
 */
#include "qarn/log/json_log.h"

#include "support/captured_log.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

using namespace qarn;
using qarn::test::captured_log;

namespace {

// Leaves ERROR on only for mask; captured_log restores every mask.
void disable_errors(uint64_t mask)
{
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::ERROR)].store(mask);
}

} // namespace

TEST(JsonDumpForLog, BoundedAt5000Bytes)
{
	// A string value dumps with its two quotes.
	const nlohmann::json exact = std::string(4998, 'x');
	EXPECT_EQ(json_dump_for_log(exact), '"' + std::string(4998, 'x') + '"');

	// With its two quotes this dumps to 5001 bytes, so the cut at 5000 drops the closing quote and
	// the marker follows the last x directly.
	const nlohmann::json over = std::string(4999, 'x');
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
	// The literal is split because a hex escape takes as many hex digits as follow, and b is one,
	// so "\xFFb" would be read as a single escape.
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
	captured_log logs;
	const json_parse_error error{"unexpected end", "{\"a\":", {"src/reader.cpp", "read_it", 12, nullptr}};
	error.log(LOG_GRAPHQL);
	const auto records = logs.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].severity, log_severity::ERROR);
	EXPECT_EQ(records[0].tags, LOG_GRAPHQL);
	EXPECT_STREQ(records[0].ffl.func, "read_it");
	EXPECT_EQ(records[0].ffl.line, 12);
	EXPECT_EQ(records[0].text, "unexpected end\nRaw JSON: {\"a\":");

	// ERROR now passes for all tags but LOG_GRAPHQL, so the second log call must leave the count
	// at 1.
	disable_errors(~LOG_GRAPHQL);
	error.log(LOG_GRAPHQL);
	EXPECT_EQ(logs.records().size(), 1u) << "nothing when ERROR is off for the tags";
}

TEST(JsonParseError, RawJsonWithATokenIsMasked)
{
	captured_log logs;
	// The object lacks its closing brace, so masking has to work on text that does not parse; the
	// harmless "n":1 must survive.
	const json_parse_error error{
		"unexpected end", R"({"access_token":"opaque-abc","user":{"password":"pw1"},"n":1)", QARN_FFL};
	error.log(LOG_AUTH);
	const auto records = logs.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].text,
		  R"(unexpected end
Raw JSON: {"access_token":"[REDACTED]","user":{"password":"[REDACTED]"},"n":1)");
}
