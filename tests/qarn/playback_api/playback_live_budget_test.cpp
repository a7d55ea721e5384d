// The live connection's budget against the most the playback service sends:
// the updates it queued while the box was away, replayed at once right after
// the acknowledgement, keep the connection; twice the budget's burst of them
// still ends it.

#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "tests/qarn/playback_api/playback_service_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"

#include <string>
#include <vector>

namespace qarn::test {
namespace {

using json = nlohmann::json;

class playback_live_budget_test : public playback_service_test {
protected:
	// The service's queue: count paused and volume updates in turn, as
	// the results of the two subscriptions.
	void queue_updates(size_t count)
	{
		json paused = json::array();
		json volumes = json::array();
		for (size_t i = 0; i < count; ++i) {
			const std::string reply_to = "r" + std::to_string(i);
			if (i % 2 == 0)
				paused.push_back({{"data", {{"pausedUpdates", {{"paused", i % 4 == 0}, {"replyTo", reply_to}}}}}});
			else
				volumes.push_back({{"data", {{"volumeUpdates", {{"volume", int(i % 100)}, {"replyTo", reply_to}}}}}});
		}
		peer->update({{"playback", {{"updates", {{"pausedUpdates", paused}, {"volumeUpdates", volumes}}}}}});
	}

	// Connects, and subscribes both at the acknowledgement.
	void connect_and_subscribe()
	{
		playback->connect(
			[this] {
				++acknowledged;
				handles.push_back(playback->subscribe_to_paused_updates(
					[this](paused_update_response) { ++updates; }, [this](const ret_t &) { ++ends; }));
				handles.push_back(playback->subscribe_to_volume_updates(
					[this](volume_update_response) { ++updates; }, [this](const ret_t &) { ++ends; }));
			},
			[this](const ret_t &reason) {
				++closed;
				close_reason = reason;
			},
			scenario_playback_token);
	}

	int acknowledged = 0;
	int closed = 0;
	size_t updates = 0;
	int ends = 0;
	ret_t close_reason;
	std::vector<qarn_graphql_subscription> handles;
};

TEST_F(playback_live_budget_test, a_hundred_updates_replayed_after_the_acknowledgement_keep_the_connection)
{
	// All at one moment of the budget's clock.
	held_clocks held;
	constexpr size_t QUEUED = 100;
	queue_updates(QUEUED);
	captured_log log;
	connect_and_subscribe();
	run_until([&] { return updates == QUEUED || closed > 0; });
	EXPECT_EQ(updates, QUEUED);
	EXPECT_EQ(acknowledged, 1);
	EXPECT_EQ(closed, 0) << ret_to_string(close_reason);
	EXPECT_EQ(ends, 0);
	EXPECT_EQ(playback->get_connection_state(), 2);
	for (const captured_log::record &record : log.records())
		if (record.tags == LOG_GRAPHQL || record.tags == LOG_WEBSOCKET)
			EXPECT_LT(record.severity, log_severity::WARN) << record.text;
	handles.clear();
	playback->disconnect();
	drain();
}

// The same replay at twice the burst is more than a service sends: the
// connection ends past the budget, each subscriber told once.
TEST_F(playback_live_budget_test, a_replay_past_the_budget_ends_the_connection)
{
	// The budget fills again only as the held clocks move.
	held_clocks held;
	const size_t burst = qarn_graphql_connection_ws::MESSAGE_BUDGET.burst;
	queue_updates(2 * burst);
	captured_log log;
	connect_and_subscribe();
	run_until([&] { return closed > 0; });
	EXPECT_EQ(closed, 1);
	EXPECT_EQ(ret_code(close_reason), FAIL_LIMIT) << ret_to_string(close_reason);
	EXPECT_TRUE(close_reason && close_reason->get_message().starts_with("Message flood: the peer sent more than " +
									      std::to_string(burst) + " messages at once"))
		<< ret_to_string(close_reason);
	EXPECT_LE(updates, burst);
	EXPECT_EQ(ends, 2);
	handles.clear();
	playback->disconnect();
	drain();
}

} // namespace
} // namespace qarn::test
