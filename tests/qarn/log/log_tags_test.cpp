#include "qarn/log/log_tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qarn {
namespace {

TEST(LogTags, EveryNamedBit)
{
	// The names are external vocabulary: log lines, uploads, logfilter keys.
	const std::map<unsigned, std::string> expected = {
		{2, "album-image"}, {3, "audio"}, {4, "auth"}, {5, "clean"}, {6, "decoder"},
		{8, "diskcache"}, {10, "dns"}, {11, "engine"}, {13, "errsync"}, {14, "event"},
		{15, "http"}, {16, "select"}, {17, "module"}, {18, "offline"}, {19, "playback"},
		{20, "collection"}, {21, "prefetch"}, {22, "request"}, {24, "scheduler"},
		{25, "session"}, {26, "shuffle"}, {27, "socket"}, {28, "ssl"}, {29, "task"},
		{31, "timeline"}, {32, "trackdb"}, {33, "corvo"}, {34, "webserver"},
		{35, "pusher_client"}, {39, "encryption"}, {40, "http-curl"}, {41, "soundzone"},
		{42, "pusher"}, {43, "pusher-handlers"}, {44, "test"}, {45, "job"}, {47, "file"},
		{48, "blocked-track"}, {50, "thread"}, {51, "playback-plan"}, {53, "api"},
		{54, "monitor"}, {55, "online"}, {56, "async_api"}, {57, "modem"}, {58, "channel"},
		{59, "corvo-state"}, {60, "application"}, {61, "sdk"}, {62, "websocket"},
		{63, "graphql"},
	};
	ASSERT_EQ(expected.size(), 51u);
	EXPECT_EQ(log_tags().entries.size(), 51u);
	for (unsigned bit = 0; bit < 64; ++bit) {
		const auto it = expected.find(bit);
		EXPECT_EQ(log_tags().name_of(log_tag_bit(bit)), it != expected.end() ? it->second : "unknown")
			<< "bit " << bit;
		if (it != expected.end()) {
			EXPECT_EQ(log_tags().value_of(it->second), log_tag_bit(bit));
		}
	}
}

TEST(LogTags, WholeMaskLookups)
{
	EXPECT_EQ(log_tags().name_of(log_tag{1} << 33), "corvo");
	EXPECT_EQ(log_tags().name_of(LOG_CORVO), "corvo");
	EXPECT_EQ(log_tags().name_of(log_tag_bit(0)), "unknown");
	EXPECT_EQ(log_tags().name_of(log_tag_bit(3) | log_tag_bit(4)), "unknown");
	EXPECT_EQ(log_tags().name_of(0), "unknown");
	EXPECT_STREQ(log_tags().name_or(log_tag_bit(3) | log_tag_bit(4), "UNKNOWN"), "UNKNOWN");
	EXPECT_EQ(log_tags().value_of("Corvo"), 0u);
	EXPECT_EQ(log_tags().value_of(""), 0u);
}

TEST(LogTags, SortedByNameBytewiseShorterFirst)
{
	std::vector<std::string> names;
	for (const auto &[mask, name] : log_tags().entries)
		names.push_back(name);
	ASSERT_GE(names.size(), 6u);
	EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
		  (std::vector<std::string>{"album-image", "api", "application", "async_api", "audio", "auth"}));
	EXPECT_EQ(names.back(), "websocket");
	EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
	// A name before the longer names it begins, and '-' (0x2d) before letters.
	const auto pos = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
	EXPECT_LT(pos("corvo"), pos("corvo-state"));
	EXPECT_LT(pos("http"), pos("http-curl"));
	EXPECT_LT(pos("pusher"), pos("pusher-handlers"));
	EXPECT_LT(pos("pusher-handlers"), pos("pusher_client"));
	EXPECT_LT(pos("playback"), pos("playback-plan"));
}

TEST(LogSeverities, TablesInTheirOrder)
{
	using S = log_severity;
	const std::vector<S> order = {S::ERROR, S::WARN, S::INFO, S::DEBUG, S::NOTICE};
	struct {
		const name_table<log_severity> &table;
		std::vector<std::string> names;
	} const cases[] = {
		{log_severity_names(), {"ERROR", "WARN", "INFO", "DEBUG", "NOTICE"}},
		{log_severity_short_names(), {"err", "warn", "info", "debug", "notice"}},
		{log_severity_report_names(), {"error", "warning", "info", "debug", "notice"}},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(c.table.entries.size(), 5u);
		for (size_t i = 0; i < 5; ++i) {
			EXPECT_EQ(c.table.entries[i].first, order[i]);
			EXPECT_EQ(c.table.entries[i].second, c.names[i]);
		}
		EXPECT_EQ(c.table.name_of(S::no_severity), "no_severity");
		EXPECT_EQ(c.table.name_of(static_cast<S>(9)), "no_severity");
		EXPECT_EQ(c.table.value_of("no_severity"), S::no_severity);
	}
	EXPECT_EQ(log_severity_names().name_of(S::WARN), "WARN");
	EXPECT_EQ(log_severity_short_names().name_of(S::WARN), "warn");
	EXPECT_EQ(log_severity_report_names().name_of(S::WARN), "warning");
}

TEST(LogSeverities, ShortNameLookupIsExact)
{
	const auto &t = log_severity_short_names();
	EXPECT_EQ(t.value_of("notice"), log_severity::NOTICE);
	EXPECT_EQ(static_cast<int>(t.value_of("notice")), 2);
	EXPECT_EQ(t.value_of("err"), log_severity::ERROR);
	for (const char *name : {"Notice", "noseverity", "", "notice ", "warning", "WARN"})
		EXPECT_EQ(t.value_of(name), log_severity::no_severity) << "'" << name << "'";
}

} // namespace
} // namespace qarn
