/*
 * Covers the web server's request side: splitting queries, choosing a route, filtering and
 * delivering events, escaping script text and recognising loopback addresses. The parsing tests
 * are tables of inputs and results. The event tests go through the clients' life: connect() takes
 * a place, ready() follows with the peer, broadcasts are queued from the application role and
 * written by queue threads through a callback, and remove_client() ends it. As writing happens on
 * other threads, these tests wait, within a bound, for frames to arrive before they judge.
 */
#include "qarn/webserver/event_client_queue.h"
#include "qarn/webserver/event_clients.h"
#include "qarn/webserver/route_table.h"
#include "qarn/webserver/web_access.h"
#include "qarn/webserver/web_escape.h"
#include "tests/support/held_clocks.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qarn {
namespace {

using pairs = std::vector<web_param>;

TEST(QueryParse, SplitsAsTheDispatcherReadsIt)
{
	// A piece without an equals sign becomes a value with an empty name, and an empty piece still
	// makes a pair. With two equals signs the last name and value win, so a=b=c gives b and c. A
	// broken percent escape ends the text there: %zz9 loses the 9 too.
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
	// Builds 40 pairs and a trailing ampersand; those beyond the limit are dropped and the query
	// is not refused.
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
		// name is captured by value because the returned handler outlives this call's parameter;
		// called is shared by reference.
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
	// Added after sort(), so it stays at the end of the table.
	table.add({"^/late.json$", handler("late")});

	std::vector<std::string> groups;
	// The catch-all was added after the status route but stands before it once sorted, and the
	// first match wins. Group 0 is the whole path, group 1 the captured part.
	EXPECT_EQ(table.match("/status.json", groups)->pattern_text, "^/(.*)$");
	EXPECT_EQ(groups, (std::vector<std::string>{"/status.json", "status.json"}));
	// A second table without the catch-all, which would otherwise take these paths before the
	// narrower patterns are tried.
	qarn_route_table narrow;
	narrow.add({"^/track/(.*).html$", handler("track")});
	narrow.add({"^/status.json$", handler("status")});
	narrow.sort();
	EXPECT_NE(narrow.match("/statusXjson", groups), nullptr) << "a dot matches any character";
	ASSERT_NE(narrow.match("/track/a b.html", groups), nullptr);
	EXPECT_EQ(groups[1], "a b");
	EXPECT_EQ(narrow.match("/track/x.htm", groups), nullptr);
	// A failed match also clears the groups left over from the match before it.
	EXPECT_TRUE(groups.empty());
	EXPECT_EQ(table.entries().back().pattern_text, "^/late.json$");
	EXPECT_EQ(table.match("/late.json", groups)->pattern_text, "^/(.*)$");
}

TEST(EventFilter, IncludeListsTheNamesToEnd)
{
	// Without include all events pass, but an empty include passes none. The list runs to the end
	// of the query, so in the case with x=1 the entry read is FLAG_UPDATED&x=1, which equals no
	// event name. Names are compared with case.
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

// Frames as the clients' queue threads write them.
class frame_log {
public:
	// The returned function keeps a pointer to this log, so the log must outlive the clients. The
	// tests declare it before them for that reason.
	qarn_event_clients::frame_writer writer()
	{
		return [this](const void *conn, int opcode, std::string_view) {
			std::lock_guard lock(mutex_);
			frames_.emplace_back(conn, opcode);
			return true;
		};
	}
	// Waits (bounded) until count frames were written; all of them.
	std::vector<std::pair<const void *, int>> take(size_t count)
	{
		for (int i = 0; i < 2000; ++i) {
			{
				std::lock_guard lock(mutex_);
				// The frames are moved out, so the next take() counts only what is written after
				// this one.
				if (frames_.size() >= count)
					return std::exchange(frames_, {});
			}
			// Sleeps with the lock released, otherwise the queue threads could not add their
			// frames.
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		// When time runs out, whatever has arrived is returned, so the caller's size check fails
		// instead of the test hanging.
		std::lock_guard lock(mutex_);
		return std::exchange(frames_, {});
	}

private:
	std::mutex mutex_;
	std::vector<std::pair<const void *, int>> frames_;
};

// What the application thread does to the clients, the test does in its role.
void as_application(const std::function<void()> &work)
{
	// The role lasts only as long as this scope; the test's calls outside it run without the
	// application role.
	const thread_role_scope role(thread_role::APPLICATION);
	work();
}

TEST(EventClients, RefusesOtherPathsAndMoreThanTheCap)
{
	frame_log log;
	qarn_event_clients clients("/events", log.writer(), [](const peer_address &) {});
	// Only the addresses matter: each int stands for one connection and its value is never read.
	int handles[8];
	EXPECT_FALSE(clients.connect(&handles[0], "/events2", ""));
	for (size_t i = 0; i < qarn_event_clients::MAX_CLIENTS; ++i) {
		// The first client listens for A alone, so the broadcast for B below reaches one client
		// fewer than the cap.
		ASSERT_TRUE(clients.connect(&handles[i], "/events", i == 0 ? "include=A" : ""));
		clients.ready(&handles[i], {});
	}
	EXPECT_FALSE(clients.connect(&handles[7], "/events", ""));
	as_application([&] { clients.broadcast_if("x", [](const std::string &q) { return event_passes_filter(q, "B"); }); });
	EXPECT_EQ(log.take(qarn_event_clients::MAX_CLIENTS - 1).size(), qarn_event_clients::MAX_CLIENTS - 1);
	EXPECT_TRUE(clients.data(&handles[1], WS_PING, ""));
	// A text frame from a client is accepted without a reply, so the pong for the ping is the only
	// frame to wait for.
	EXPECT_TRUE(clients.data(&handles[1], WS_TEXT, "hello"));
	auto frames = log.take(1);
	ASSERT_EQ(frames.size(), 1U);
	EXPECT_EQ(frames[0].second, WS_PONG);
	// A false result tells the server to end the connection. This close and the removal of the
	// third handle account for the two clients missing from the count.
	EXPECT_FALSE(clients.data(&handles[1], WS_CLOSE, ""));
	clients.remove_client(&handles[2]);
	EXPECT_EQ(clients.client_count(), qarn_event_clients::MAX_CLIENTS - 2);
	as_application([&] { clients.close_all(); });
	frames = log.take(qarn_event_clients::MAX_CLIENTS - 2);
	EXPECT_EQ(frames.size(), qarn_event_clients::MAX_CLIENTS - 2);
	for (const auto &frame : frames)
		EXPECT_EQ(frame.second, WS_CLOSE);
	EXPECT_FALSE(clients.has_clients());
	// The closing clients hold their threads until their connections end.
	EXPECT_TRUE(clients.connect(&handles[4], "/events", ""));
	// Two places were given back and the closing clients still hold theirs, so these two
	// connections reach the cap again and the next one must wait for a removal.
	EXPECT_TRUE(clients.connect(&handles[5], "/events", ""));
	EXPECT_FALSE(clients.connect(&handles[6], "/events", ""));
	clients.remove_client(&handles[0]);
	EXPECT_TRUE(clients.connect(&handles[6], "/events", ""));
	// Also passes handles that were removed before or never got a place, so remove_client() has to
	// accept a connection it does not know.
	for (int &handle : handles)
		clients.remove_client(&handle);
}

TEST(EventClients, AClientThatStopsReadingIsDroppedAndOthersGoOn)
{
	std::mutex mutex;
	std::condition_variable released;
	bool release = false;
	std::atomic<int> written{0};
	int stuck = 0;
	int reading = 0;
	std::vector<std::string> ended;
	qarn_event_clients clients("/events", [&](const void *conn, int, std::string_view) {
		// This write blocks until the end of the test, like a peer that no longer reads, so
		// written counts the other client's frames only.
		if (conn == &stuck) {
			std::unique_lock lock(mutex);
			released.wait(lock, [&] { return release; });
			return false;
		}
		++written;
		return true;
	}, [&](const peer_address &peer) { ended.push_back(peer.address); });
	for (int *handle : {&stuck, &reading}) {
		ASSERT_TRUE(clients.connect(handle, "/events", ""));
		clients.ready(handle, {handle == &stuck ? "10.0.0.1" : "10.0.0.2", 40000});
	}
	// Paced by the reading client, so that only the stuck one falls behind.
	const int frames = static_cast<int>(qarn_event_client_queue::MAX_FRAMES) + 2;
	for (int i = 0; i < frames; ++i) {
		as_application([&] { clients.broadcast("event"); });
		// Waits until the reading client has written frame i, for 2000 steps of 100 microseconds,
		// so its own queue never fills up.
		for (int wait = 0; wait < 2000 && written.load() <= i; ++wait)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	EXPECT_EQ(clients.client_count(), 1U) << "the stuck client was dropped";
	EXPECT_EQ(ended, std::vector<std::string>{"10.0.0.1"}) << "and its connection ended";
	EXPECT_EQ(written.load(), frames);
	{
		// Only this flag ends the blocked write, so it is set before the stuck client is removed.
		// Setting it under the mutex keeps the waiting thread from missing the change.
		std::lock_guard lock(mutex);
		release = true;
	}
	released.notify_all();
	clients.remove_client(&stuck);
	clients.remove_client(&reading);
	EXPECT_FALSE(clients.has_clients());
}

TEST(EventClients, AClientIsJudgedByTimeNotByCount)
{
	constexpr duration_ns timeout = 30 * NS_PER_SEC;
	// Who answers the pings, and whose writes never end (a browser that
	// answers but does not take its frames).
	const struct {
		const char *address;
		bool answers;
		bool takes_frames;
		bool ended;
	} cases[] = {
		{"10.0.0.1", false, true, true},
		{"10.0.0.2", true, true, false},
		{"10.0.0.3", true, false, true},
	};
	std::mutex mutex;
	std::condition_variable released;
	bool release = false;
	std::vector<std::string> ended;
	// Frames the writers have taken, so that the clocks move on only once
	// the queue threads have done what they can.
	std::atomic<int> writes{0};
	const auto wait_for_writes = [&](int n) {
		for (int i = 0; i < 5000 && writes.load() < n; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return writes.load();
	};
	int handles[std::size(cases)] = {};
	// Time now moves only through advance_clocks(), so the limits can be tested to the millisecond
	// without real waiting.
	const test::held_clocks held;
	qarn_event_clients clients(
		"/events",
		[&](const void *conn, int opcode, std::string_view) {
			// The distance from the start of handles is the case index, so only elements of that
			// array may be connected here.
			const auto &c = cases[static_cast<const int *>(conn) - handles];
			// Counted before the write can block, so the client that takes no frames still adds
			// its one text frame.
			++writes;
			if (!c.takes_frames && opcode == WS_TEXT) {
				std::unique_lock lock(mutex);
				released.wait(lock, [&] { return release; });
				return false;
			}
			return true;
		},
		[&](const peer_address &peer) { ended.push_back(peer.address); });
	for (size_t i = 0; i < std::size(cases); ++i) {
		ASSERT_TRUE(clients.connect(&handles[i], "/events", ""));
		clients.ready(&handles[i], {cases[i].address, 40000});
	}
	as_application([&] { clients.broadcast("event"); });
	ASSERT_EQ(wait_for_writes(3), 3);
	// Both halves together reach exactly 30 s, at which nobody may be dropped yet. Each sweep
	// pings the two clients whose writers are free, so the total goes from 3 to 5 and then 7.
	for (int half = 0; half < 2; ++half) {
		advance_clocks(timeout / 2);
		for (size_t i = 0; i < std::size(cases); ++i) {
			if (cases[i].answers) {
				EXPECT_TRUE(clients.data(&handles[i], WS_PONG, ""));
			}
		}
		as_application([&] { clients.sweep(steady_now(), timeout); });
		EXPECT_TRUE(ended.empty()) << "not before the time is up";
		// The pings of those that take their frames.
		EXPECT_EQ(wait_for_writes(3 + 2 * (half + 1)), 3 + 2 * (half + 1));
	}
	// One millisecond past the limit, the first client has been silent too long and the third has
	// had a write pending too long, though it answered. The second answered at the last step and
	// stays.
	advance_clocks(NS_PER_MS);
	as_application([&] { clients.sweep(steady_now(), timeout); });
	std::vector<std::string> expected;
	for (const auto &c : cases)
		if (c.ended)
			expected.emplace_back(c.address);
	EXPECT_EQ(ended, expected);
	EXPECT_EQ(clients.client_count(), 1U);
	for (size_t i = 0; i < std::size(cases); ++i)
		EXPECT_EQ(clients.data(&handles[i], WS_PONG, ""), !cases[i].ended) << "a dropped client's next frame ends it";
	{
		std::lock_guard lock(mutex);
		release = true;
	}
	released.notify_all();
	for (int &handle : handles)
		clients.remove_client(&handle);
}

TEST(EventClients, AnUpgradeNeverAnsweredGivesItsPlaceBackAtTheSweep)
{
	constexpr duration_ns timeout = 30 * NS_PER_SEC;
	const test::held_clocks held;
	frame_log log;
	qarn_event_clients clients("/events", log.writer(), [](const peer_address &) {});
	int lost[qarn_event_clients::MAX_CLIENTS] = {};
	int fresh = 0;
	// The places are all taken by connect() alone; ready() is left out, as when the upgrade is
	// never completed.
	for (int &handle : lost)
		ASSERT_TRUE(clients.connect(&handle, "/events", ""));
	as_application([&] { clients.sweep(steady_now(), timeout); });
	EXPECT_FALSE(clients.connect(&fresh, "/events", "")) << "not before its time";
	// A connection that is not yet ready is judged by CONNECT_TIMEOUT, not by the timeout passed
	// to sweep().
	advance_clocks(qarn_event_clients::CONNECT_TIMEOUT + NS_PER_MS);
	as_application([&] { clients.sweep(steady_now(), timeout); });
	EXPECT_TRUE(clients.connect(&fresh, "/events", ""));
	EXPECT_TRUE(clients.ready(&fresh, {}));
	// The late ready() must fail, because the place may already belong to another client, as it
	// does to fresh here.
	EXPECT_FALSE(clients.ready(&lost[0], {})) << "a place given away is not taken back";
	EXPECT_EQ(clients.client_count(), 1U);
	clients.remove_client(&fresh);
}

// The server's threads take and end clients and write their frames; the
// application thread only queues: each the other's call ends the process.
TEST(EventClientsDeathTest, EachThreadKeepsToItsCalls)
{
#if !QARN_THREAD_CHECKS
	GTEST_SKIP() << "the thread checks are compiled out (NDEBUG)";
#else
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	frame_log log;
	qarn_event_clients clients("/events", log.writer(), [](const peer_address &) {});
	int handle = 0;
	// Each death statement runs in a child process, so clients stays unchanged here and can serve
	// all four checks. This first call dies because the test thread has not taken the application
	// role.
	EXPECT_DEATH(clients.broadcast("x"), "Thread contract broken: not on the application thread");
	EXPECT_DEATH(clients.close_all(), "Thread contract broken: not on the application thread");
	EXPECT_DEATH(as_application([&] { (void)clients.connect(&handle, "/events", ""); }),
		     "Thread contract broken: event stream work on the application thread");
	EXPECT_DEATH(as_application([&] { (void)clients.data(&handle, WS_PING, ""); }),
		     "Thread contract broken: event stream work on the application thread");
#endif
}

TEST(RoutePattern, MatchesTheWholePathWithoutRecursion)
{
	// A plain dot matches any character and an escaped one only itself. Groups are greedy: /a/b/c
	// splits into a/b and c, and a.html.html captures a.html. The million-character paths would
	// exhaust the stack if matching recursed per character.
	const struct {
		const char *pattern;
		std::string path;
		bool matches;
		std::vector<std::string> groups;
	} cases[] = {
		{"^/status.json$", "/status.json", true, {"/status.json"}},
		{"^/status.json$", "/statusXjson", true, {"/statusXjson"}},
		{"^/status\\.json$", "/statusXjson", false, {}},
		{"^/status.json$", "/status.json/", false, {}},
		{"^/track/(.*).html$", "/track/a.html.html", true, {"/track/a.html.html", "a.html"}},
		{"^/track/(.*).html$", "/track/.html", true, {"/track/.html", ""}},
		{"^/track/(.*).html$", "/track/x.htm", false, {}},
		{"^/(.*)/(.*)$", "/a/b/c", true, {"/a/b/c", "a/b", "c"}},
		{"^/(.*)x$", "/" + std::string(1000000, 'a') + "x", true, {}},
		{"^/track/(.*).html$", "/track/" + std::string(1000000, '/') + ".htm", false, {}},
	};
	for (const auto &c : cases) {
		const route_pattern pattern(c.pattern);
		std::vector<std::string> groups;
		EXPECT_EQ(pattern.match(c.path, groups), c.matches) << c.pattern << " " << c.path.substr(0, 40);
		// An empty list means that the groups are not compared, which keeps the huge path out of
		// the table.
		if (!c.groups.empty()) {
			EXPECT_EQ(groups, c.groups) << c.pattern;
		}
	}
}

TEST(WebEscape, ScriptLiteralsCannotCloseTheirQuoteOrElement)
{
	// An HTML parser ends a script element at its closing tag even inside a quoted string, so the
	// angle brackets and the slash are escaped along with the quotes, the backslash and the
	// newline.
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
