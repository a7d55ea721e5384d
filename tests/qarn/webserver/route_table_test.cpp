#include "qarn/webserver/event_clients.h"
#include "qarn/webserver/route_table.h"
#include "qarn/webserver/web_access.h"
#include "qarn/webserver/web_escape.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using pairs = std::vector<web_param>;

TEST(QueryParse, SplitsAsTheDispatcherReadsIt)
{
	const struct {
		const char *query;
		pairs expected;
	} cases[] = {
		{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
		{"word", {{"", "word"}}},
		{"a=b=c", {{"b", "c"}}},
		{"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
		{"name=", {{"name", ""}}},
		{"t=a+b%20c%2Fd", {{"t", "a b c/d"}}},
		{"bad=ab%4", {{"bad", "ab"}}},
		{"bad=%zz9", {{"bad", ""}}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse_query(c.query), c.expected) << c.query;
}

TEST(QueryParse, KeepsThirtyTwoPairsAndCutsLongTexts)
{
	std::string query;
	for (int i = 0; i < 40; ++i)
		query += "k" + std::to_string(i) + "=v&";
	EXPECT_EQ(parse_query(query).size(), WEB_MAX_PARAMS);
	const pairs longer = parse_query("n=" + std::string(2000, 'x'));
	ASSERT_EQ(longer.size(), 1U);
	EXPECT_EQ(longer[0].second.size(), WEB_MAX_PARAM_TEXT);
}

TEST(RouteTable, SortedEntriesWinAndLateOnesFollow)
{
	std::vector<std::string> called;
	auto handler = [&](const char *name) {
		return [&called, name](const std::shared_ptr<qarn_request_context> &) {
			called.emplace_back(name);
			return ret_t{};
		};
	};
	qarn_route_table table;
	table.add({"^/track/(.*).html$", handler("track")});
	table.add({"^/status.json$", handler("status")});
	table.add({"^/(.*)$", handler("any")});
	table.sort();
	table.add({"^/late.json$", handler("late")});

	std::vector<std::string> groups;
	EXPECT_EQ(table.match("/status.json", groups)->pattern_text, "^/(.*)$");
	EXPECT_EQ(groups, (std::vector<std::string>{"/status.json", "status.json"}));
	qarn_route_table narrow;
	narrow.add({"^/track/(.*).html$", handler("track")});
	narrow.add({"^/status.json$", handler("status")});
	narrow.sort();
	EXPECT_NE(narrow.match("/statusXjson", groups), nullptr) << "a dot matches any character";
	ASSERT_NE(narrow.match("/track/a b.html", groups), nullptr);
	EXPECT_EQ(groups[1], "a b");
	EXPECT_EQ(narrow.match("/track/x.htm", groups), nullptr);
	EXPECT_TRUE(groups.empty());
	EXPECT_EQ(table.entries().back().pattern_text, "^/late.json$");
	EXPECT_EQ(table.match("/late.json", groups)->pattern_text, "^/(.*)$");
}

TEST(EventFilter, IncludeListsTheNamesToEnd)
{
	const struct {
		const char *query;
		const char *name;
		bool passes;
	} cases[] = {
		{"", "TRACK_STARTED", true},
		{"other=1", "TRACK_STARTED", true},
		{"include=PLAYBACK_EVENT_ADDED,FLAG_UPDATED", "FLAG_UPDATED", true},
		{"include=PLAYBACK_EVENT_ADDED,FLAG_UPDATED", "TRACK_STARTED", false},
		{"include=", "TRACK_STARTED", false},
		{"include=FLAG_UPDATED&x=1", "FLAG_UPDATED", false},
		{"include=unknown", "unknown", true},
		{"include=flag_updated", "FLAG_UPDATED", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(event_passes_filter(c.query, c.name), c.passes) << c.query << " " << c.name;
}

TEST(EventClients, RefusesOtherPathsAndMoreThanTheCap)
{
	std::vector<std::pair<const void *, int>> frames;
	qarn_event_clients clients("/events", [&](const void *conn, int opcode, std::string_view) {
		frames.emplace_back(conn, opcode);
		return true;
	});
	int handles[8];
	EXPECT_FALSE(clients.connect(&handles[0], "/events2", ""));
	for (size_t i = 0; i < qarn_event_clients::MAX_CLIENTS; ++i) {
		ASSERT_TRUE(clients.connect(&handles[i], "/events", i == 0 ? "include=A" : ""));
		clients.ready(&handles[i]);
	}
	EXPECT_FALSE(clients.connect(&handles[7], "/events", ""));
	clients.broadcast_if("x", [](const std::string &q) { return event_passes_filter(q, "B"); });
	EXPECT_EQ(frames.size(), qarn_event_clients::MAX_CLIENTS - 1);
	frames.clear();
	EXPECT_TRUE(clients.data(&handles[1], WS_PING, ""));
	EXPECT_TRUE(clients.data(&handles[1], WS_TEXT, "hello"));
	ASSERT_EQ(frames.size(), 1U);
	EXPECT_EQ(frames[0].second, WS_PONG);
	EXPECT_FALSE(clients.data(&handles[1], WS_CLOSE, ""));
	clients.remove_client(&handles[2]);
	EXPECT_EQ(clients.client_count(), qarn_event_clients::MAX_CLIENTS - 2);
	frames.clear();
	clients.close_all();
	EXPECT_EQ(frames.size(), qarn_event_clients::MAX_CLIENTS - 2);
	EXPECT_FALSE(clients.has_clients());
}

TEST(WebEscape, ScriptLiteralsCannotCloseTheirQuoteOrElement)
{
	EXPECT_EQ(js_escape("\"</script>'\\\n"), "\\u0022\\u003c\\u002fscript\\u003e\\u0027\\\\\\u000a");
}

TEST(WebAccess, LoopbackAddresses)
{
	for (const char *address : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
		EXPECT_TRUE(is_loopback_address(address)) << address;
	for (const char *address : {"10.0.0.1", "192.168.1.2", "::ffff:10.0.0.1", "fe80::1", "", "localhost"})
		EXPECT_FALSE(is_loopback_address(address)) << address;
}

} // namespace
} // namespace qarn
