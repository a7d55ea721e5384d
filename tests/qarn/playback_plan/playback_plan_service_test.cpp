// The plan module against the playback service of the loopback back end:
// registration, the live connection and its six subscriptions, the query Me
// and its plan as the future, pushed updates applied, reports recorded by
// the service, and a new connection after a dropped one. The task manager
// runs on the test's clock: each task run is started by hand.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/playback_plan/plan_events.h"
#include "tests/qarn/playback_plan/plan_service_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"

namespace qarn::test {
namespace {

using json = nlohmann::json;

json update(const char *field, json value)
{
	return {{"data", {{field, std::move(value)}}}};
}

class playback_plan_service_test : public plan_service_fixture {
protected:
	void SetUp() override { start_plan(fake_descriptor<MODULE_PLAYBACK>); }
};

TEST_F(playback_plan_service_test, RegistersConnectsSubscribesAndFollowsThePlan)
{
	peer->update({{"playback",
		       {{"updates",
			 {{"pausedUpdates", {update("pausedUpdates", {{"paused", true}, {"replyTo", "pause-1"}})}},
			  {"volumeUpdates", {update("volumeUpdates", {{"volume", 35}, {"replyTo", "vol-1"}})}}}}}}});
	ASSERT_TRUE(run_task(TASK_ACQUIRE_TOKEN, [&] { return plan->get_playback_token().valid; }));
	EXPECT_EQ(count_requests("CreatePlaybackClient"), 1U);
	EXPECT_EQ(count_requests(qarn_playback_plan::CHALLENGE_CACHING), 1U) << "the built-in configuration caches";

	ASSERT_TRUE(run_task(TASK_CONNECT, [&] { return connected(); }));
	run_until([&] { return count_requests("\"subscribe\"") >= 6 && !fake(MODULE_PLAYBACK).playing; });
	EXPECT_EQ(count_requests("\"subscribe\""), 6U);
	EXPECT_FALSE(fake(MODULE_PLAYBACK).playing) << "the pushed pause is applied";
	EXPECT_EQ(app->find<fake_playback>()->volume.load(), 35) << "the pushed volume is applied";

	// The acknowledgement asked for the query Me itself.
	run_until([&] { return plan->get_fetched_plan().has_value(); });
	ASSERT_TRUE(plan->get_fetched_plan());
	EXPECT_EQ(count_requests("query Me"), 1U);
	EXPECT_EQ(plan->get_fetched_plan()->plan.version, 3);
	EXPECT_EQ(plan->get_playback_session_id(), "session-1");
	EXPECT_EQ(plan->get_vesk_state(), vesk_connection_state::CONNECTED_ACTIVE_CLIENT);
	EXPECT_TRUE(plan->is_future_ready());
	ASSERT_GT(plan->get_future().get_count(), 0);
	EXPECT_EQ(plan->get_future().begin()->item_id, "item-1");
	EXPECT_EQ(plan->get_future().begin()->start_offset, 1500 * NS_PER_MS) << "the plan's progress";
	const std::optional<std::vector<play_mode_setting>> modes = plan->get_available_play_modes();
	ASSERT_TRUE(modes);
	EXPECT_EQ(*modes, (std::vector<play_mode_setting>{PLAY_MODE_LINEAR, PLAY_MODE_SHUFFLE}));

	// The volume the service asked for is reported with its reply.
	ASSERT_FALSE(plan->qarn_event_handler(app.get(), qarn_event{VOLUME_CHANGED, 0, QARN_FFL, {}}));
	run_until([&] { return count_requests("vol-1") > 0; });
	EXPECT_EQ(count_requests("ReportVolume"), 1U);
	EXPECT_EQ(count_requests("vol-1"), 1U);

	// Play-from and queue requests go to the service, whose answers carry
	// the plan again.
	qarn_playback_request request;
	request.immediate = true;
	ASSERT_FALSE(plan->set_play_from("pl-1", 2, request));
	ASSERT_FALSE(plan->queue_tracks({"t1"}, false));
	run_until([&] { return count_requests("PlayFrom") > 0 && count_requests("AddToQueue") > 0; });
	drain();
	EXPECT_EQ(count_requests("PlayFrom"), 1U);
	EXPECT_EQ(count_requests("AddToQueue"), 1U);
	EXPECT_EQ(plan->get_fetched_plan()->plan.version, 3) << "the same version again is taken";
}

TEST_F(playback_plan_service_test, ADroppedConnectionIsMadeAgainOnTheTestsClock)
{
	ASSERT_TRUE(run_task(TASK_ACQUIRE_TOKEN, [&] { return plan->get_playback_token().valid; }));
	ASSERT_TRUE(run_task(TASK_CONNECT, [&] { return connected(); }));
	auto task = tm->get_concrete_task(TASK_CONNECT);
	// A new host closes the connection: it is asked for again 5 to 30 s
	// later.
	ASSERT_FALSE(plan->qarn_event_handler(
		app.get(), qarn_event{CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"vesk_host"}}));
	run_until([&] { return plan->get_vesk_state() == vesk_connection_state::DISCONNECTED; });
	drain();
	ASSERT_EQ(plan->get_vesk_state(), vesk_connection_state::DISCONNECTED);
	const duration_ns wait = task->next_run - clock.steady;
	EXPECT_GE(wait, 5 * NS_PER_SEC);
	EXPECT_LE(wait, 30 * NS_PER_SEC);
	run_due(*task);
	run_until([&] { return connected(); });
	EXPECT_TRUE(connected());
	EXPECT_EQ(count_requests("connection_init"), 2U);
}

// A service that floods each connection right after its acknowledgement
// is connected less and less often; a connection that lasted ten minutes
// lets the wait start over. The connection's age is on the held clocks.
TEST_F(playback_plan_service_test, AServiceThatFloodsEachConnectionIsConnectedLessAndLessOften)
{
	ASSERT_TRUE(run_task(TASK_ACQUIRE_TOKEN, [&] { return plan->get_playback_token().valid; }));
	held_clocks held;
	// Bounded in real time: the fixture's own wait ends on the held clocks.
	const auto wait_for = [&](auto done) { return task_fixture::run_until(done); };
	peer->update({{"playback", {{"flood", {{"kind", "binary"}, {"count", 20000}}}}}});
	const std::shared_ptr<qarn_task> task = tm->get_concrete_task(TASK_CONNECT);
	// Each connection made, flooded and ended: the wait before the next.
	const auto flooded_wait = [&](size_t round) {
		if (round == 1)
			EXPECT_FALSE(tm->execute_task(*task, clock.wall));
		else
			run_due(*task);
		EXPECT_TRUE(wait_for([&] {
			return count_requests("connection_init") == round &&
			       plan->get_vesk_state() == vesk_connection_state::DISCONNECTED;
		}));
		return task->next_run - clock.steady;
	};
	std::vector<duration_ns> waits;
	for (size_t round = 1; round <= 4; ++round)
		waits.push_back(flooded_wait(round));
	EXPECT_GE(waits[0], plan_link_back_off::FIRST_MIN);
	EXPECT_LE(waits[0], plan_link_back_off::FIRST_MAX);
	for (size_t i = 1; i < waits.size(); ++i)
		EXPECT_GE(waits[i], 2 * waits[i - 1]) << i;

	// Ten minutes of a connection the service leaves alone; a new host ends it.
	peer->update({{"playback", {{"flood", nullptr}}}});
	run_due(*task);
	ASSERT_TRUE(wait_for([&] { return connected(); }));
	advance_clocks(plan_link_back_off::HEALTHY_CONNECTION);
	ASSERT_TRUE(plan->get_vesk_state() >= vesk_connection_state::CONNECTED_INACTIVE_CLIENT);
	ASSERT_FALSE(plan->qarn_event_handler(
		app.get(), qarn_event{CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"vesk_host"}}));
	ASSERT_TRUE(wait_for([&] { return plan->get_vesk_state() == vesk_connection_state::DISCONNECTED; }));
	peer->update({{"playback", {{"flood", {{"kind", "binary"}, {"count", 20000}}}}}});
	const duration_ns after = flooded_wait(6);
	EXPECT_GE(after, plan_link_back_off::FIRST_MIN);
	EXPECT_LE(after, plan_link_back_off::FIRST_MAX);
}

// A service that repeats its acknowledgement: the first connects, the rest
// run nothing (no subscribing, no query Me again), and the flood ends the
// connection.
TEST_F(playback_plan_service_test, ARepeatedAcknowledgementRunsNothing)
{
	ASSERT_TRUE(run_task(TASK_ACQUIRE_TOKEN, [&] { return plan->get_playback_token().valid; }));
	peer->update({{"playback", {{"flood", {{"kind", "connection_ack"}, {"count", 300}}}}}});
	captured_log log;
	ASSERT_FALSE(tm->execute_task(*tm->get_concrete_task(TASK_CONNECT), clock.wall));
	run_until([&] {
		return count_requests("query Me") > 0 && plan->get_vesk_state() == vesk_connection_state::DISCONNECTED;
	});
	EXPECT_EQ(plan->get_vesk_state(), vesk_connection_state::DISCONNECTED);
	EXPECT_EQ(count_requests("query Me"), 1U);
	size_t connected_events = 0;
	for (const std::string &text : log.texts(LOG_PLAYBACK_PLAN, log_severity::INFO))
		connected_events += text.find("vesk_connected") != std::string::npos;
	EXPECT_EQ(connected_events, 1U);
}

// A service that ends each live connection before its acknowledgement is
// tried less and less often, up to the longest wait; a connection that
// lasted ten minutes lets the wait start over. On the held clocks.
TEST_F(playback_plan_service_test, AServiceThatEndsEachConnectionBeforeItsAckIsConnectedLessAndLessOften)
{
	ASSERT_TRUE(run_task(TASK_ACQUIRE_TOKEN, [&] { return plan->get_playback_token().valid; }));
	const std::string token = plan->get_playback_token().token;
	held_clocks held;
	// Bounded in real time: the fixture's own wait ends on the held clocks.
	const auto wait_for = [&](auto done) { return task_fixture::run_until(done); };
	// The service knows the token no more: each connection_init is refused.
	peer->update({{"playback", {{"tokens", json::array()}}}});
	const std::shared_ptr<qarn_task> task = tm->get_concrete_task(TASK_CONNECT);
	const auto refused_wait = [&](size_t round) {
		if (round == 1)
			EXPECT_FALSE(tm->execute_task(*task, clock.wall));
		else
			run_due(*task);
		EXPECT_TRUE(wait_for([&] {
			return count_requests("connection_init") == round && !task->is_running() &&
			       plan->get_vesk_state() == vesk_connection_state::DISCONNECTED;
		}));
		return task->next_run - clock.steady;
	};
	std::vector<duration_ns> waits;
	for (size_t round = 1; round <= 9; ++round)
		waits.push_back(refused_wait(round));
	EXPECT_GE(waits[0], plan_link_back_off::FIRST_MIN);
	EXPECT_LE(waits[0], plan_link_back_off::FIRST_MAX);
	for (size_t i = 1; i < waits.size(); ++i) {
		EXPECT_GE(waits[i], std::min(2 * waits[i - 1], plan_link_back_off::MAX_WAIT)) << i;
		EXPECT_LE(waits[i], plan_link_back_off::MAX_WAIT) << i;
	}
	EXPECT_EQ(waits.back(), plan_link_back_off::MAX_WAIT);

	// Ten minutes of a connection the service takes; a new host ends it.
	peer->update({{"playback", {{"tokens", json::array({token})}}}});
	run_due(*task);
	ASSERT_TRUE(wait_for([&] { return connected(); }));
	advance_clocks(plan_link_back_off::HEALTHY_CONNECTION);
	ASSERT_FALSE(plan->qarn_event_handler(
		app.get(), qarn_event{CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"vesk_host"}}));
	ASSERT_TRUE(wait_for([&] { return plan->get_vesk_state() == vesk_connection_state::DISCONNECTED; }));
	peer->update({{"playback", {{"tokens", json::array()}}}});
	const duration_ns after = refused_wait(11);
	EXPECT_GE(after, plan_link_back_off::FIRST_MIN);
	EXPECT_LE(after, plan_link_back_off::FIRST_MAX);
	// The service found those connection_inits wrong, as it should.
	expect_accepted = false;
}

} // namespace
} // namespace qarn::test
