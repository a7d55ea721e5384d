// What the playback service's live updates ask of it in turn, against the
// loopback back end's playback service on held clocks (the task manager on
// the same clocks, so that its timers fall due as the test moves them): a
// flood of plan updates is a query Me every few seconds, a repeated session
// change is answered without telling anyone of a change, and a plan asked
// for before a paused update does not undo it.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/event.h"
#include "qarn/playback_plan/plan_events.h"
#include "tests/qarn/playback_plan/plan_service_fixture.h"
#include "tests/support/held_clocks.h"

namespace qarn::test {
namespace {

constexpr duration_ns GAP = qarn_task_manager_interface::PACED_GAP;

class plan_paced_requests_test : public plan_service_fixture {
protected:
	void SetUp() override
	{
		start_plan(fake_descriptor<MODULE_PLAYBACK>);
		app->add_event_listener("plan-events", [this](const qarn_event &event) -> ret_t {
			sessions_told += event.type == PLAYBACK_SESSION_UPDATED;
			tokens_told += event.type == PLAYBACK_TOKEN_UPDATED;
			return {};
		});
	}

	// Registered and connected with the held clocks, the task manager on
	// them; the acknowledgement's own query Me answered.
	void connect_held()
	{
		ASSERT_TRUE(run_task(TASK_ACQUIRE_TOKEN, [&] { return plan->get_playback_token().valid; }));
		tm->set_clock(system_task_clock());
		ASSERT_TRUE(run_task(TASK_CONNECT, [&] { return connected(); }));
		// The acknowledgement's query is due a moment later.
		advance_clocks(NS_PER_MS);
		ASSERT_TRUE(wait_for([&] { return plan->get_fetched_plan().has_value() && !running(TASK_QUERY_ME); }));
	}

	template <typename F> bool wait_for(F done) { return task_fixture::run_until(done); }
	bool running(const char *name) { return tm->get_concrete_task(name)->is_running(); }

	// The held clocks moved on by d; what fell due has run and been answered.
	void step(duration_ns d)
	{
		advance_clocks(d);
		for (int i = 0; i < 4; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		EXPECT_TRUE(wait_for([&] { return !running(TASK_QUERY_ME) && !running(TASK_REPORT_SESSION_CHANGE); }));
	}

	// For length of the held clocks, a plan update each every, named name
	// and its count; each is stepped through before the next.
	void update_plan_for(duration_ns length, duration_ns every, const std::string &name)
	{
		for (duration_ns t = 0; t < length; t += every) {
			plan->on_playback_plan_update(playback_plan_response{name + std::to_string(t / every)});
			step(every);
		}
	}

	int sessions_told = 0;
	int tokens_told = 0;
};

TEST_F(plan_paced_requests_test, TenPlanUpdatesASecondForAMinuteAskForTheSessionEveryFewSeconds)
{
	held_clocks held;
	connect_held();
	const size_t before = count_requests("query Me");
	constexpr duration_ns FLOOD = 60 * NS_PER_SEC;
	constexpr duration_ns EVERY = 100 * NS_PER_MS;
	update_plan_for(FLOOD, EVERY, "plan-");
	step(GAP);
	const size_t asked = count_requests("query Me") - before;
	EXPECT_LE(asked, static_cast<size_t>(FLOOD / GAP) + 2) << "one query each few seconds, not one an update";
	EXPECT_GE(asked, 2U);
	EXPECT_EQ(count_requests("\"plan-599\""), 1U) << "the last update is answered";
}

// A service that refuses every query Me (429) while it sends two plan
// updates a second: the updates do not bring forward the run its refusals
// hold back, and the queries stay as far apart as the back-off says.
TEST_F(plan_paced_requests_test, AServiceThatRefusesQueryMeKeepsItsBackOffUnderUpdates)
{
	held_clocks held;
	connect_held();
	peer->script({{{"service", "vesk"}, {"path", "/api/playback"}, {"status", 429}, {"times", 0}}});
	const size_t before = count_requests("query Me");
	constexpr duration_ns FLOOD = 180 * NS_PER_SEC;
	constexpr duration_ns EVERY = 500 * NS_PER_MS;
	update_plan_for(FLOOD, EVERY, "refused-");
	const size_t asked = count_requests("query Me") - before;
	EXPECT_GE(asked, 2U) << "the first update is asked at once, and the back-off's run comes";
	// Retries 30 s apart, doubled for each 429: at most three in three minutes.
	EXPECT_LE(asked, 3U) << "one query each few seconds would be " << FLOOD / GAP;
	EXPECT_TRUE(ret_has_code(tm->get_concrete_task(TASK_QUERY_ME)->get_last_result(), T_FAIL_TOO_MANY_REQUESTS));
}

TEST_F(plan_paced_requests_test, ARepeatedSessionChangeIsAnsweredWithoutTellingOfAChange)
{
	held_clocks held;
	connect_held();
	ASSERT_EQ(plan->get_playback_session_id(), "session-1");
	const qarn_jwt_token held_token = plan->get_playback_token();
	drain();
	sessions_told = 0;
	tokens_told = 0;
	// The session and token the module holds, again and again: the service
	// did not hear an answer (a report that failed is not sent again).
	const auto repeat = [&](int times, const std::string &reply) {
		for (int i = 0; i < times; ++i)
			plan->on_session_change_update(session_updated_response{
				"session-1", held_token, reply + std::to_string(i)});
	};
	repeat(20, "again-");
	step(NS_PER_MS);
	ASSERT_TRUE(wait_for([&] { return count_requests("ReportSessionChange") >= 1; }));
	step(GAP);
	EXPECT_EQ(count_requests("ReportSessionChange"), 1U) << "one answer, with the latest reply";
	EXPECT_EQ(count_requests("\"again-19\""), 1U);
	repeat(1, "later-");
	step(GAP);
	ASSERT_TRUE(wait_for([&] { return count_requests("\"later-0\"") == 1; }));
	drain();
	EXPECT_EQ(sessions_told, 0) << "nothing changed";
	EXPECT_EQ(tokens_told, 0);
	EXPECT_EQ(plan->get_playback_session_id(), "session-1");
}

// The scenario's plan says "not paused"; the service paused the zone while
// the plan was on its way, and said so last.
TEST_F(plan_paced_requests_test, APlanAskedForBeforeAPausedUpdateDoesNotUndoIt)
{
	held_clocks held;
	ASSERT_TRUE(run_task(TASK_ACQUIRE_TOKEN, [&] { return plan->get_playback_token().valid; }));
	tm->set_clock(system_task_clock());
	ASSERT_TRUE(run_task(TASK_CONNECT, [&] { return connected(); }));
	// The acknowledgement's query is sent; its answer waits on the loop.
	advance_clocks(NS_PER_MS);
	ASSERT_TRUE(wait_for([&] { return running(TASK_QUERY_ME) || plan->get_fetched_plan().has_value(); }));
	ASSERT_FALSE(plan->get_fetched_plan()) << "the answer came with the query";
	plan->on_paused_update(paused_update_response{true, "pause-late"});
	ASSERT_FALSE(fake(MODULE_PLAYBACK).playing);
	ASSERT_TRUE(wait_for([&] { return plan->get_fetched_plan().has_value(); }));
	ASSERT_TRUE(plan->get_fetched_plan()->plan.status);
	EXPECT_FALSE(plan->get_fetched_plan()->plan.status->paused);
	EXPECT_FALSE(fake(MODULE_PLAYBACK).playing) << "the pause came last";
}

} // namespace
} // namespace qarn::test
