// The module among the others: its two periodic tasks, its answers to the
// sign-in and to the playback plan's session, the future provider it takes
// as the configuration hands the future over, and its state view.

#include "qarn/event.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/session/session.h"
#include "tests/qarn/playback/playback_fixture.h"
#include "tests/qarn/timeline/fake_future.h"
#include "util/json.h"

using namespace qarn;
using namespace qarn::test;

namespace {

// The module table gets the fake scheduler in every test here and the fake plan where a test asks
// for it. Tasks are run by hand through the task manager instead of waiting for their timers.
class playback_module_test : public playback_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table modules = table();
		qarn_register(modules, fake_future_provider_descriptor);
		if (with_plan)
			qarn_register(modules, fake_playback_plan_descriptor);
		return modules;
	}

	std::shared_ptr<qarn_task> task(const char *name)
	{
		return app->find<qarn_task_manager>()->get_concrete_task(name);
	}
	// One run of the task now, as its timer would start it.
	ret_t run_task(const char *name)
	{
		// Runs the task through the manager and then drains the loop, so the result read at the
		// end belongs to this run. An unknown name or a run that could not be begun comes back as
		// an error of its own, so a null result means that the task ran and succeeded.
		std::shared_ptr<qarn_task> t = task(name);
		if (!t)
			return QARN_RET(FAIL_NOT_FOUND, "no task %s", name);
		if (ret_t r = app->find<qarn_task_manager>()->execute_task(*t, qarn_now()))
			return r;
		drain();
		return t->get_last_result();
	}
	// The drain carries the configuration change through the application loop, and run_jobs then
	// does on the test's thread what the playback module was handed. Without both steps the
	// provider read afterwards could still be the old one.
	void set_plan_version(int32_t version)
	{
		app->get_config().set_int(config_level::RUNTIME, version, "target_playback_plan_version", nullptr);
		drain();
		(void)playback->run_jobs();
	}

	// Read when the module table is put together, so a test has to set it before start().
	bool with_plan = false;
};

} // namespace

TEST_F(playback_module_test, BothTasksAreRegisteredAndFirstRunInThirtySeconds)
{
	start();
	for (const char *name : {"playback::confirm_playing", "session::check_reinit"}) {
		SCOPED_TRACE(name);
		const std::shared_ptr<qarn_task> t = task(name);
		ASSERT_TRUE(t);
		// The due time is compared with the real clock, hence the second of tolerance.
		EXPECT_NEAR(to_seconds(t->get_next_run() - steady_now()), 30.0, 1.0);
	}
}

TEST_F(playback_module_test, CheckReinitFailsForTenMinutesAfterAReinitAndWaitsThemOut)
{
	start();
	tick();
	EXPECT_EQ(run_task("session::check_reinit"), nullptr) << "no reinit yet";
	// This request counts because the tick above started an engine; without one it would be
	// dropped and no reinit would follow.
	playback->request_reinit("test", QARN_FFL);
	tick();
	ASSERT_GT(playback->get_last_reinit_time(), 0);
	const ret_t r = run_task("session::check_reinit");
	// A success is a null result, so the code is asserted before the message is read through the
	// pointer.
	ASSERT_EQ(ret_code(r), FAIL);
	// Finding the text at place 0 makes this a test of the beginning; the time of the reinit that
	// follows it varies.
	EXPECT_EQ(r->get_message().rfind("Corvo did a playback reinit at ", 0), 0u);
	EXPECT_TRUE(error_set(DEVICE_ERROR_REINIT)) << "the back end hears of it";
	// Asked again only once the reinit is no longer news.
	EXPECT_NEAR(to_seconds(task("session::check_reinit")->get_next_run() - steady_now()), 601.0, 1.0);
}

TEST_F(playback_module_test, ConfirmPlayingFailsOnSilenceWhilePlaybackIsExpected)
{
	start([](qarn_config &config, fake_soundzone &) {
		// A threshold of two seconds, so that the checks below can stand exactly on it and one
		// second past it.
		config.set_int(config_level::RUNTIME, 2, "confirm_playing_threshold_seconds", nullptr);
	});
	script().frames_per_pump = 441;
	tick(5);
	playback->set_expect_playback(true, "test", QARN_FFL);
	// Pumped directly, so the last audio is fresh and no tick can take the expectation away over
	// the empty timeline.
	ASSERT_EQ(playback->pump(qarn_now()), nullptr);
	EXPECT_EQ(run_task("playback::confirm_playing"), nullptr) << "audio flows";
	script().playing = false;
	// Silence of exactly two seconds still passes; the further second below makes it three, and
	// the task fails.
	playback->clock += 2 * NS_PER_SEC;
	EXPECT_EQ(run_task("playback::confirm_playing"), nullptr) << "not beyond the threshold";
	playback->clock += NS_PER_SEC;
	const ret_t r = run_task("playback::confirm_playing");
	ASSERT_EQ(ret_code(r), FAIL);
	EXPECT_EQ(r->get_message().rfind("Last played audio frame was ", 0), 0u);
	EXPECT_TRUE(error_set(DEVICE_ERROR_NOT_PLAYING)) << "the back end hears of it";
}

TEST_F(playback_module_test, SignInRunsTheConfirmationAtOnce)
{
	start();
	const std::shared_ptr<qarn_task> t = task("playback::confirm_playing");
	ASSERT_TRUE(t);
	ASSERT_EQ(t->get_last_run(), 0);
	EXPECT_EQ(handle(AUTHENTICATION_DONE), nullptr);
	// At most 200 rounds of 10 ms, about two seconds of waiting. The task's own first run is due
	// after thirty, so a run seen here was brought on by the sign-in.
	for (int i = 0; i < 200 && t->get_last_run() == 0; ++i)
		EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	EXPECT_NE(t->get_last_run(), 0);
}

TEST_F(playback_module_test, APlanWithoutAPlaybackSessionPausesThePlayer)
{
	// Whether the plan module is registered, the session it reports with nullopt for none, and
	// whether the player should end up paused.
	struct session_case {
		bool plan;
		std::optional<std::string> session;
		bool paused;
	};
	// The pausing case last: the paused setting outlives the application.
	for (const session_case &c : {session_case{true, "session-1", false}, {false, std::nullopt, false},
				      {true, std::nullopt, true}}) {
		SCOPED_TRACE(testing::Message() << c.plan << " " << c.session.value_or("none"));
		with_plan = c.plan;
		start();
		// Without the plan module the search gives null, and the case goes on with no session to
		// set.
		if (auto *plan = app->find<fake_playback_plan>())
			plan->session_id = c.session;
		tick();
		ASSERT_FALSE(playback->is_paused());
		EXPECT_EQ(handle(PLAYBACK_SESSION_UPDATED), nullptr);
		(void)playback->run_jobs();
		// The pause needs a plan module that is present and has no session. With no plan module at
		// all the missing session means nothing, and playback goes on.
		EXPECT_EQ(playback->is_paused(), c.paused);
		stop();
	}
}

TEST_F(playback_module_test, TheFutureComesFromWhereThePlanVersionSays)
{
	with_plan = true;
	start();
	auto *scheduler = app->find<fake_future_provider>();
	auto *plan = app->find<fake_playback_plan>();
	ASSERT_NE(plan, nullptr);
	EXPECT_EQ(playback->get_future_provider(), scheduler) << "the built-in version keeps the scheduler";
	// Versions 1 and 0 take the future from the plan, 2 from the scheduler. The sequence changes
	// sides each time, which shows that the choice can be reversed while the application runs.
	set_plan_version(1);
	EXPECT_EQ(playback->get_future_provider(), &plan->provider);
	set_plan_version(2);
	EXPECT_EQ(playback->get_future_provider(), scheduler);
	set_plan_version(0);
	EXPECT_EQ(playback->get_future_provider(), &plan->provider);
	stop();

	// Without a plan module the scheduler keeps the future whatever the
	// configuration says.
	with_plan = false;
	// Version 1 would choose the plan if there were one, so the scheduler seen below is the
	// fallback and not the result of the version.
	start([](qarn_config &config, fake_soundzone &) {
		config.set_int(config_level::ARGUMENT, 1, "target_playback_plan_version", nullptr);
	});
	EXPECT_EQ(playback->get_future_provider(), app->find<fake_future_provider>());
}

TEST_F(playback_module_test, StateViewNamesThePlayModeTheLockAndEachTrackTheEngineHolds)
{
	start();
	json_ptr state = playback->state_to_json();
	EXPECT_EQ(json_get_string(state.get(), "play_mode"), "auto");
	EXPECT_TRUE(json_get_bool(state.get(), "session_loaded", false));
	// The default of -1 differs from the expected 0, so a missing key fails the test instead of
	// passing as zero.
	EXPECT_EQ(json_get_int(state.get(), "lock_fail_count", -1), 0);
	json_object *value = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(state.get(), "time_since_last_lock", &value));
	EXPECT_TRUE(json_object_is_type(value, json_type_double));
	// No engine: one text for each place from two back to the last loaded.
	json_object *tracklist = json_get_object(state.get(), "tracklist");
	ASSERT_NE(tracklist, nullptr);
	// Nothing is loaded yet, so the places run from -2 to 0, which makes three.
	ASSERT_EQ(json_object_array_length(tracklist), 3u);
	EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(tracklist, 0)), "no engine");

	ASSERT_EQ(app->find<qarn_session>()->set_play_mode(PLAY_MODE_SMART_SHUFFLE, QARN_FFL), nullptr);
	tick();
	ASSERT_NE(playback->get_engine(), nullptr);
	script().current = 1000;
	script().current_id = "kv:track:0";
	script().queued = {1001, 1002};
	script().queued_ids = {"kv:track:1", "kv:track:2"};
	script().refuse_metadata_at = 1;
	// Widens the view to two places past the playing track, so that both queued entries fall into
	// it.
	playback->get_engine_state().last_tracks_loaded = 2;
	state = playback->state_to_json();
	EXPECT_EQ(json_get_string(state.get(), "play_mode"), "smart_shuffle");
	// The list is borrowed from the state object. The assignment above released the earlier state
	// and its list with it, so the list has to be fetched again.
	tracklist = json_get_object(state.get(), "tracklist");
	ASSERT_NE(tracklist, nullptr);
	// Places -2 .. 2: the engine knows 0 and 2 (1 is refused, nothing lies
	// behind the playing track).
	ASSERT_EQ(json_object_array_length(tracklist), 2u);
	json_object *playing = json_object_array_get_idx(tracklist, 0);
	EXPECT_EQ(json_get_string(playing, "track_id"), "kv:track:0");
	EXPECT_EQ(json_get_int(playing, "timeline_index", -1), 1000);
	EXPECT_EQ(json_get_string(playing, "req_status"), "T_OK");
	EXPECT_DOUBLE_EQ(json_get_double(playing, "duration", 0), 10.0);
	// The refused place 1 is left out and not shown as a blank, so place 2 moves up to index 1.
	EXPECT_EQ(json_get_string(json_object_array_get_idx(tracklist, 1), "track_id"), "kv:track:2");
}
