// The real playback thread: online after the post-init, ticking every
// 10 ms, taking jobs in order, refusing them once stopped.

#include "qarn/playback/playback_impl.h"
#include "tests/qarn/playback/playback_fixture.h"
#include "util/json.h"

#include <future>

using namespace qarn;
using namespace qarn::test;

namespace {

class playback_thread_test : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		qarn_module_table modules = make_module_table();
		register_session_modules(modules);
		register_framework_modules(modules);
		register_health_modules(modules);
		qarn_register(modules, timezone_module_descriptor);
		qarn_register(modules, timeline_module_descriptor);
		qarn_register(modules, fake_track_db_descriptor);
		qarn_register(modules, dsp_module_descriptor);
		qarn_register(modules, fake_soundzone_descriptor);
		qarn_register(modules, fake_auth_descriptor);
		qarn_register(modules, playback_module_descriptor);
		app = make_app(std::move(modules), recording_factory(rec));
		// No provider: the thread runs without an engine.
		app->find<fake_soundzone>()->content_provider = 0;
		ASSERT_EQ(app->start(), nullptr);
		playback = app->find<qarn_playback_impl>();
		ASSERT_NE(playback, nullptr);
	}
	void TearDown() override
	{
		if (app) {
			quit_and_shut_down(*app);
			app.reset();
		}
		app_fixture::TearDown();
	}

	// Runs job on the playback thread and waits (bounded) for its result.
	ret_t on_playback_thread(std::function<ret_t()> job)
	{
		auto done = std::make_shared<std::promise<ret_t>>();
		std::future<ret_t> result = done->get_future();
		EXPECT_EQ(playback->post_job(
				  [job, done]() -> ret_t {
					  done->set_value(job());
					  return {};
				  },
				  QARN_FFL),
			  nullptr);
		if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
			return QARN_RET(FAIL_TIMEOUT, "the playback thread did not run the job");
		return result.get();
	}

	std::shared_ptr<audio_recording> rec = std::make_shared<audio_recording>();
	std::unique_ptr<qarn_application> app;
	qarn_playback_impl *playback = nullptr;
};

} // namespace

TEST_F(playback_thread_test, OnlineAfterPostInitAndTicking)
{
	EXPECT_FALSE(playback->is_finished());
	// The first ticks come within a bounded wait.
	for (int i = 0; i < 500 && playback->check_alive(steady_now(), NS_PER_SEC) == nullptr; ++i) {
		json_ptr state = playback->get_json();
		if (json_get_double(state.get(), "heartbeat", 1e9) < 1.0)
			break;
		qarn_sleep(10 * NS_PER_MS);
	}
	EXPECT_EQ(playback->check_alive(steady_now(), 5 * NS_PER_SEC), nullptr);
	json_ptr state = playback->get_json();
	ASSERT_TRUE(state);
	EXPECT_EQ(json_get_string(state.get(), "engine"), "no engine");
	EXPECT_NE(json_get_object(state.get(), "select"), nullptr);
	EXPECT_TRUE(json_get_bool(state.get(), "playback_loop_running", false));
	EXPECT_EQ(json_get_int(state.get(), "target_volume", 0), 100);
}

TEST_F(playback_thread_test, JobsRunInOrderOnThePlaybackThread)
{
	std::vector<int> order;
	std::thread::id thread;
	for (int i = 0; i < 5; ++i)
		ASSERT_EQ(playback->post_job(
				  [&order, &thread, i]() -> ret_t {
					  order.push_back(i);
					  thread = std::this_thread::get_id();
					  return {};
				  },
				  QARN_FFL),
			  nullptr);
	ASSERT_EQ(on_playback_thread([] { return ret_t{}; }), nullptr);
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_NE(thread, std::this_thread::get_id());
	// Waiting on itself would never end.
	const ret_t nested = on_playback_thread([this] { return playback->post_job_and_wait([] { return ret_t{}; }); });
	EXPECT_EQ(ret_code(nested), FAIL_UNSUPPORTED);
	EXPECT_EQ(playback->post_job_and_wait([] { return QARN_RET(FAIL_BUSY, "from the job"); })->get_code(), FAIL_BUSY);
}

TEST_F(playback_thread_test, StoppedThreadRefusesJobsAndBoundsWaits)
{
	quit_and_shut_down(*app);
	EXPECT_TRUE(playback->is_finished());
	bool ran = false;
	EXPECT_EQ(ret_code(playback->post_job(
			  [&ran]() -> ret_t {
				  ran = true;
				  return {};
			  },
			  QARN_FFL)),
		  FAIL_SHUTTING_DOWN);
	EXPECT_FALSE(ran);
	// The state view of a stopped thread is a failure text, not a hang.
	json_ptr state = playback->get_json();
	ASSERT_TRUE(state);
	EXPECT_TRUE(json_object_is_type(state.get(), json_type_string));
	app.reset();
}

TEST(playback_thread_alone, ShutdownWithoutPostInitDoesNotJoin)
{
	// The test is the application thread that shuts the module down.
	const thread_role_scope role(thread_role::APPLICATION);
	qarn_playback_impl playback;
	EXPECT_EQ(playback.qarn_shutdown(nullptr), nullptr);
	EXPECT_FALSE(playback.is_finished());
}

// The thread checks are compiled into the sanitizer build: an operation of
// one thread called from the other ends the process with the broken contract.
using playback_thread_DeathTest = playback_thread_test;

TEST_F(playback_thread_DeathTest, EachThreadsOperationsRefuseTheOtherThread)
{
#if !QARN_THREAD_CHECKS
	GTEST_SKIP() << "the thread checks are compiled out (NDEBUG)";
#else
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// A tick from the application thread.
	EXPECT_DEATH(playback->loop_iteration(qarn_now()), "Thread contract broken: not on the playback thread");
	// The track checks, an application-thread scan, from the playback thread.
	EXPECT_DEATH((void)on_playback_thread([this] {
		playback->check_track_updates();
		return ret_t{};
	}),
		     "Thread contract broken: not on the application thread");
#endif
}
