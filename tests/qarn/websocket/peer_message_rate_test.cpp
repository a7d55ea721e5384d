// The messages a peer sends unasked against the connection's budget: the
// rate itself on times the test gives; a real peer's messages, however many,
// all reach the websocket's owner, which keeps the budget.

#include "qarn/websocket/peer_message_rate.h"
#include "qarn/websocket/websocket_wslay.h"
#include "tests/qarn/websocket/websocket_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qarn {
namespace {

constexpr peer_message_budget budget{5, NS_PER_SEC};

// How many of the messages at the given times (ns from the start) the rate
// takes before its first refusal.
size_t taken(const std::vector<duration_ns> &times)
{
	peer_message_rate rate(budget, LOG_WEBSOCKET);
	size_t count = 0;
	for (duration_ns at : times) {
		if (rate.add(1000 * NS_PER_SEC + at))
			return count;
		++count;
	}
	return count;
}

std::vector<duration_ns> every(duration_ns spacing, size_t count, duration_ns from = 0)
{
	std::vector<duration_ns> times;
	for (size_t i = 0; i < count; ++i)
		times.push_back(from + static_cast<duration_ns>(i) * spacing);
	return times;
}

TEST(PeerMessageRate, ABurstAndTheSustainedRatePassAndMoreIsAFlood)
{
	const struct {
		const char *name;
		std::vector<duration_ns> times;
		size_t taken;
	} cases[] = {
		{"the burst at once", every(0, 5), 5},
		{"one past the burst at once", every(0, 6), 5},
		{"the sustained rate for long", every(NS_PER_SEC, 1000), 1000},
		{"a little faster than the rate", every(NS_PER_SEC * 9 / 10, 1000), 41},
		{"twice the rate", every(NS_PER_SEC / 2, 100), 9},
		{"a burst, a quiet spell, a burst", [] {
			 std::vector<duration_ns> times = every(0, 5);
			 const std::vector<duration_ns> later = every(0, 5, 5 * NS_PER_SEC);
			 times.insert(times.end(), later.begin(), later.end());
			 return times;
		 }(),
		 10},
		{"a burst, a short spell, a burst", [] {
			 std::vector<duration_ns> times = every(0, 5);
			 const std::vector<duration_ns> later = every(0, 5, 2 * NS_PER_SEC);
			 times.insert(times.end(), later.begin(), later.end());
			 return times;
		 }(),
		 7},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.name);
		EXPECT_EQ(taken(t.times), t.taken);
	}
}

// A change on each of a thousand channels at once is taken beside the burst;
// what follows is held to the rate as before.
TEST(PeerMessageRate, EachChannelMayChangeAtOnceBeyondTheBurst)
{
	constexpr size_t channels = 1000;
	peer_message_rate rate(budget, LOG_WEBSOCKET);
	const time_point_ns start = 1000 * NS_PER_SEC;
	size_t count = 0;
	while (count <= 2 * channels && !rate.add(start, channels))
		++count;
	EXPECT_EQ(count, budget.burst + channels);
	EXPECT_TRUE(rate.add(start + NS_PER_SEC / 2, channels));
	EXPECT_FALSE(rate.add(start + NS_PER_SEC, channels));
	EXPECT_TRUE(rate.add(start + NS_PER_SEC, channels));
}

TEST(PeerMessageRate, AFloodIsToldOnceAndTheIntervalsCountOnce)
{
	test::captured_log log;
	peer_message_rate rate(budget, LOG_WEBSOCKET);
	const time_point_ns start = 1000 * NS_PER_SEC;
	size_t refused = 0;
	for (int i = 0; i < 100000; ++i)
		refused += rate.add(start) ? 1 : 0;
	EXPECT_EQ(refused, 100000u - budget.burst);
	rate.record(start + NS_PER_SEC);
	const std::vector<std::string> warnings = log.texts(LOG_WEBSOCKET, log_severity::WARN);
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_TRUE(warnings[0].starts_with("Message flood: 6 messages from the peer in 0.0 s")) << warnings[0];
	const std::vector<std::string> counts = log.texts(LOG_WEBSOCKET, log_severity::DEBUG);
	ASSERT_EQ(counts.size(), 1u);
	EXPECT_TRUE(counts[0].starts_with("Messages from the peer: 100000 in 1.0 s")) << counts[0];
}

using WebsocketMessageRate = test::websocket_test;

// The websocket cannot tell an answer from a message sent unasked: it hands
// its owner every one, however many, and the owner keeps the budget.
TEST_F(WebsocketMessageRate, EveryMessageReachesTheOwnerWhoKeepsTheBudget)
{
	test::held_clocks held;
	constexpr int SENT = 2000;
	test::websocket_peer peer("serve");
	auto events = open_connected(peer.url("/echo"));
	ASSERT_FALSE(client->send("flood:" + std::to_string(SENT)));
	ASSERT_TRUE(run_loop_until([&] { return events->messages.size() == size_t(SENT); }, std::chrono::seconds(60)));
	ASSERT_FALSE(client->send("last"));
	ASSERT_TRUE(run_loop_until([&] { return events->messages.size() == size_t(SENT) + 1; }));
	EXPECT_FALSE(events->closed()) << ret_to_string(events->reason);
}

} // namespace
} // namespace qarn
