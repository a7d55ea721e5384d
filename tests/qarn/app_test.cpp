#include "qarn/app.h"
#include "qarn/cache_folder_lock.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/session/session.h"
#include "qarn/trace.h"
#include "util/json.h"
#include "tests/qarn/fake_modules.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <fcntl.h>
#include <sys/file.h>

#include <fstream>
#include <functional>
#include <thread>

namespace qarn {
namespace {

using test::app_fixture;

std::vector<std::string> messages(const ret_t &r)
{
	std::vector<std::string> out;
	for (const qarn_ret *p = r.get(); p != nullptr; p = p->get_cause().get())
		out.push_back(p->get_message());
	return out;
}

using ApplicationTest = app_fixture;

// Start-up, a quit and the shutdown of an application on a thread of its
// own, with events fired at it from another thread; then the next start
// finds what the first one saved.
TEST_F(ApplicationTest, RunsThroughItsLifeOnItsOwnThreadAndTheNextStartRestoresIt)
{
	fake(4).payload = "four";
	fake(12).payload = "twelve";
	auto app = make_app();
	std::atomic<bool> started{false};
	ret_t start_result;
	std::thread corvo([&] {
		start_result = app->start();
		started = true;
		while (app->loop_iteration(qarn_now(), 50 * NS_PER_MS)) {
		}
		app->shutdown_modules();
	});
	while (!started)
		std::this_thread::yield();
	EXPECT_FALSE(start_result);
	EXPECT_TRUE(app->is_initialized());
	EXPECT_EQ(world_.session_path_seen_at_event, "exists");

	EXPECT_EQ(world_.log.starting_with("init "),
		  (std::vector<std::string>{"init fake4", "init fake5", "init fake9", "init fake12", "init fake19"}));
	EXPECT_EQ(world_.log.starting_with("post_init "),
		  (std::vector<std::string>{"post_init fake4", "post_init fake5", "post_init fake9",
					    "post_init fake12", "post_init fake19"}));
	EXPECT_EQ(world_.log.starting_with("event fake4 ").front(), "event fake4 L_SESSION_LOADED");

	// Fired from this thread, delivered on the application thread in order.
	std::vector<std::string> heard;
	std::mutex heard_mutex;
	std::atomic<int> done{0};
	EXPECT_FALSE(app->post_and_wait(
		[&] {
			app->add_event_listener("probe", [&](const qarn_event &e) {
				if (e.type != CONFIG_CHANGED)
					return ret_t{};
				std::lock_guard lock(heard_mutex);
				heard.push_back(e.get_data<qarn_event_config_key>().key_path);
				++done;
				return ret_t{};
			});
			return ret_t{};
		},
		QARN_FFL));
	for (const char *key : {"a", "b", "c"})
		EXPECT_FALSE(app->fire_event(qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{key}}));
	while (done < 3)
		std::this_thread::yield();
	EXPECT_EQ(heard, (std::vector<std::string>{"a", "b", "c"}));

	world_.log.clear();
	fake(4).payload = "four, later";
	app->get_session()->request_quit("test", QARN_FFL);
	corvo.join();

	EXPECT_EQ(world_.log.starting_with("event fake4 "),
		  (std::vector<std::string>{"event fake4 SHUTDOWN_INITIALIZED", "event fake4 L_SESSION_UNLOADED"}));
	EXPECT_EQ(world_.log.starting_with("shutdown "),
		  (std::vector<std::string>{"shutdown fake19", "shutdown fake12", "shutdown fake9", "shutdown fake5",
					    "shutdown fake4"}));
	for (const auto &module : app->get_modules()) {
		if (module) {
			EXPECT_EQ(module->get_state(), MODULE_SHUT_DOWN) << module->name;
		}
	}
	EXPECT_EQ(ret_code(app->post([] { return ret_t{}; }, QARN_FFL)), FAIL_SHUTTING_DOWN);
	app.reset();

	// The quit saved "four, later"; the start-up save before it is the backup.
	fake(4).payload.clear();
	auto next = make_app();
	ASSERT_FALSE(next->start());
	EXPECT_EQ(fake(4).restored, "four, later");
	EXPECT_EQ(fake(12).restored, "twelve");
	quit_and_shut_down(*next);
}

TEST_F(ApplicationTest, FailedInitsStillPostInitAndComeBackChainedNewestFirst)
{
	fake(4).fail_init = FAIL_NOT_FOUND;
	fake(9).fail_init = FAIL_BAD_DATA;
	auto app = make_app();
	const ret_t r = app->start();
	EXPECT_EQ(messages(r), (std::vector<std::string>{"Unable to init module 'fake9'", "fake9 init failed",
							  "Unable to init module 'fake4'", "fake4 init failed"}));
	ASSERT_TRUE(r);
	EXPECT_EQ(r->get_code(), FAIL_MODULE);
	EXPECT_EQ(r->get_cause()->get_code(), FAIL_BAD_DATA);
	EXPECT_EQ(app->get_module(4)->get_state(), MODULE_INITIALISED);
	EXPECT_EQ(world_.log.starting_with("post_init ").size(), 5u);
	EXPECT_FALSE(app->is_initialized());
	EXPECT_TRUE(world_.log.starting_with("event ").empty());
	EXPECT_FALSE(std::filesystem::exists(session_path()));
	app->shutdown_modules();
}

// A start that failed, in a module's init or in the session load after the
// loop and its disk worker started, leaves an application that is destroyed
// without a shutdown, and the next one starts.
TEST_F(ApplicationTest, AFailedStartLeavesAnApplicationThatCanBeDestroyed)
{
	fake(9).fail_init = FAIL_BAD_DATA;
	auto failed_init = make_app();
	ASSERT_TRUE(failed_init->start());
	failed_init.reset();
	EXPECT_EQ(world_.log.starting_with("shutdown ").size(), 5u);
	fake(9).fail_init = T_OK;

	// A broken session file that cannot be deleted fails the load.
	std::filesystem::create_directories(session_path() + "/held");
	auto failed_load = make_app();
	const ret_t r = failed_load->start();
	ASSERT_TRUE(r);
	EXPECT_EQ(failed_load->get_loop().get_state(), qarn_select::RUNNING);
	failed_load.reset();

	std::filesystem::remove_all(session_path());
	auto next = make_app();
	ASSERT_FALSE(next->start());
	quit_and_shut_down(*next);
}

// A start refused before any module began, because another player holds the
// cache folder or its lock's name cannot be made a lock file, ends at once
// and says only why: no module that never ran is waited for, none hears of a
// shutdown, and the next start on a free folder runs.
TEST_F(ApplicationTest, AStartRefusedForItsCacheFolderEndsAtOnceAndSaysOnlyWhy)
{
	const std::string lock_name = dir + "/" + CACHE_LOCK_FILE_NAME;
	struct refusal {
		const char *name;
		std::function<unique_fd()> hold;
		ret_code_t code;
	};
	const std::vector<refusal> refusals{
		{"another player's lock",
		 [&] {
			 unique_fd held(::open(lock_name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
			 EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
			 return held;
		 },
		 FAIL_BUSY},
		{"a folder with a file in it",
		 [&] {
			 std::filesystem::create_directories(lock_name + "/kept");
			 return unique_fd();
		 },
		 FAIL_ALREADY_EXISTS},
	};
	for (const refusal &each : refusals) {
		SCOPED_TRACE(each.name);
		test::captured_log logs;
		unique_fd held = each.hold();
		// A module that never ran never says it finished.
		fake(9).finished = false;
		auto app = make_app();
		const ret_t r = app->start();
		EXPECT_TRUE(ret_has_code(r, each.code)) << ret_to_string(r);
		app->shutdown_modules();
		EXPECT_TRUE(world_.log.starting_with("event ").empty());
		EXPECT_EQ(test::count_containing(logs, "Did not shut down correctly"), 0u);
		EXPECT_EQ(test::count_containing(logs, "Not starting: "), 1u);
		app.reset();
		held.close();
		std::filesystem::remove_all(lock_name);
		fake(9).finished = true;
		world_.log.clear();
	}
	auto next = make_app();
	ASSERT_FALSE(next->start());
	quit_and_shut_down(*next);
}

// The start-up settings turn the trace on into the log directory; the end
// of the shutdown closes it, so the file is whole.
TEST_F(ApplicationTest, AutostartTraceRunsFromStartToTheEndOfShutdown)
{
	auto app = make_app();
	app->get_config().set_string(config_level::ARGUMENT, dir, "log_dir", nullptr);
	app->get_config().set_bool(config_level::ARGUMENT, true, "autostart_trace", nullptr);
	app->get_config().set_string(config_level::ARGUMENT, "../start.json", "trace_name", nullptr);
	ASSERT_FALSE(app->start());
	EXPECT_TRUE(trace_is_active());
	quit_and_shut_down(*app);
	EXPECT_FALSE(trace_is_active());

	std::ifstream in(dir + "/start.json");
	const std::string text(std::istreambuf_iterator<char>(in), {});
	json_ptr trace = json_parse_string(text);
	ASSERT_TRUE(trace) << text;
	json_object *first = json_object_array_get_idx(json_get_object(trace.get(), "traceEvents"), 0);
	EXPECT_EQ(json_get_string(first, "name"), "thread_name");
}

TEST_F(ApplicationTest, ShutdownPassReturnsOnlyTheLowestFailingModule)
{
	fake(5).fail_shutdown = FAIL_BUSY;
	fake(12).fail_shutdown = FAIL_TIMEOUT;
	auto app = make_app();
	ASSERT_FALSE(app->start());
	test::captured_log logs;
	quit_and_shut_down(*app);
	const std::string record = test::first_containing(logs, "Unable to shutdown module");
	EXPECT_NE(record.find("Unable to shutdown module 'fake5'"), std::string::npos) << record;
	EXPECT_NE(record.find("fake5 shutdown failed"), std::string::npos) << record;
	EXPECT_EQ(record.find("fake12"), std::string::npos) << record;
	EXPECT_EQ(app->get_module(12)->get_state(), MODULE_SHUT_DOWN);
}

// An interface is no module type of its own: the lookup by its slot finds
// the module that fills it, and nothing in a slot of another kind.
TEST_F(ApplicationTest, FindTakesAModuleByTheInterfaceItsSlotNames)
{
	auto app = make_app();
	qarn_session_interface *session = app->find<qarn_session_interface>();
	ASSERT_NE(session, nullptr);
	EXPECT_EQ(session, static_cast<qarn_session_interface *>(app->find<qarn_session>()));
	EXPECT_EQ(app->find<qarn_error_set_interface>(), nullptr);
	EXPECT_EQ(app->find<qarn_auth_interface>(), nullptr);
	ASSERT_FALSE(app->start());
	EXPECT_EQ(app->get_session(), session);
	quit_and_shut_down(*app);
}

// The modules are shut down even so, which leaves none initialised for the
// destructor to trip over.
TEST_F(ApplicationTest, HardQuitSkipsTheWaitButStillShutsTheModulesDown)
{
	fake(9).finished = false;
	auto app = make_app();
	ASSERT_FALSE(app->start());
	app->get_session()->quit_flags.store(qarn_session_interface::QUIT_FLAG_HARD);
	app->get_session()->request_quit("hard", QARN_FFL);
	EXPECT_TRUE(app->loop_iteration(qarn_now(), 10 * NS_PER_MS));
	testing::internal::CaptureStderr();
	app->shutdown_modules();
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quitting hard - no shutdown procedure");
	EXPECT_EQ(world_.log.starting_with("shutdown ").size(), 5u);
	EXPECT_EQ(app->get_loop().get_state(), qarn_select::DISPOSED);
	app.reset();
}

TEST_F(ApplicationTest, ShutdownWaitsForModulesToFinish)
{
	auto app = make_app();
	ASSERT_FALSE(app->start());
	fake(9).finished = false;
	// Finishes from a job that only runs once the shutdown is waiting.
	EXPECT_FALSE(app->post(
		[&] {
			EXPECT_FALSE(app->post(
				[&] {
					fake(9).finished = true;
					return ret_t{};
				},
				QARN_FFL));
			return ret_t{};
		},
		QARN_FFL));
	app->get_session()->request_quit("test", QARN_FFL);
	EXPECT_TRUE(app->loop_iteration(qarn_now(), 10 * NS_PER_MS));
	app->shutdown_modules();
	EXPECT_TRUE(fake(9).finished);
	EXPECT_EQ(world_.log.starting_with("event fake9 SHUTDOWN_INITIALIZED").size(), 1u);
}

TEST_F(ApplicationTest, QuitAtTheEndOfTheSongWaitsForPlaybackToStopExpecting)
{
	test::captured_log logs;
	auto app = make_app();
	ASSERT_FALSE(app->start());
	app->get_session()->quit_at_end_of_song = true;
	EXPECT_TRUE(app->loop_iteration(qarn_now(), 10 * NS_PER_MS));
	EXPECT_FALSE(app->get_session()->should_quit(true));
	fake(MODULE_PLAYBACK).expecting_playback = false;
	app->loop_iteration(qarn_now(), 10 * NS_PER_MS);
	EXPECT_TRUE(app->get_session()->should_quit(true));
	app->loop_iteration(qarn_now(), 10 * NS_PER_MS);
	EXPECT_EQ(test::count_containing(logs, "quit_at_end_of_song = true and not longer expecting playback"), 1u);
	EXPECT_EQ(test::count_containing(logs, "Setting quit to true due to: quit_at_end_of_song"), 1u);
	quit_and_shut_down(*app);
}

TEST_F(ApplicationTest, ASecondApplicationIsRefused)
{
	auto first = make_app();
	ASSERT_FALSE(first->start());
	auto second = make_app();
	const ret_t r = second->start();
	ASSERT_TRUE(r);
	EXPECT_EQ(r->get_code(), FAIL_BUSY);
	EXPECT_EQ(r->get_message(), "Can't start corvo twice!");
	second.reset();
	quit_and_shut_down(*first);
}

TEST_F(ApplicationTest, CheckAlive)
{
	auto app = make_app();
	ASSERT_FALSE(app->start());
	// Before any loop step it asks the playback module.
	EXPECT_EQ(messages(app->check_alive(steady_now())), (std::vector<std::string>{"playback asked"}));
	app->loop_iteration(qarn_now(), 0);
	const ret_t late = app->check_alive(app->get_last_loop_time() + 200 * NS_PER_SEC);
	ASSERT_TRUE(late);
	EXPECT_EQ(late->get_code(), FAIL);
	EXPECT_EQ(late->get_message(), "app Loop is too slow or not alive with interval: 200.0000 seconds");
	quit_and_shut_down(*app);
	app.reset();

	// Without a playback module nobody can say whether playback lives.
	qarn_module_table table = make_module_table();
	qarn_register(table, session_module_descriptor);
	auto bare = make_app(std::move(table));
	ASSERT_FALSE(bare->start());
	bare->loop_iteration(qarn_now(), 0);
	EXPECT_EQ(ret_code(bare->check_alive(bare->get_last_loop_time())), FAIL_NOT_READY);
	quit_and_shut_down(*bare);
}

TEST_F(ApplicationTest, PostedFailuresAreLoggedAndWaitingOnTheOwnThreadIsRefused)
{
	test::captured_log logs;
	auto app = make_app();
	ASSERT_FALSE(app->start());
	const qarn_ffl place = QARN_FFL;
	EXPECT_FALSE(app->post([] { return QARN_RET(FAIL_NOT_FOUND, "x"); }, place));
	bool ran = false;
	EXPECT_FALSE(app->post(
		[&] {
			ran = true;
			return ret_t{};
		},
		QARN_FFL));
	while (!ran)
		app->loop_iteration(qarn_now(), 10 * NS_PER_MS);
	const std::string record = test::first_containing(logs, "Post job failed");
	EXPECT_NE(record.find("'FAIL_NOT_FOUND'"), std::string::npos) << record;
	EXPECT_NE(record.find(place.to_string()), std::string::npos) << record;
	EXPECT_NE(record.find(" x]"), std::string::npos) << record;

	EXPECT_EQ(ret_code(app->post_and_wait([] { return ret_t{}; }, QARN_FFL)), FAIL_UNSUPPORTED);
	quit_and_shut_down(*app);
}

TEST_F(ApplicationTest, ModuleTableAndJson)
{
	qarn_module_table table = make_module_table();
	qarn_register(table, session_module_descriptor);
	qarn_register(table, test::fake_descriptor<4>);
	auto app = make_app(table);
	EXPECT_EQ(app->get_module(5), nullptr);
	EXPECT_FALSE(app->is_initialized());
	json_ptr list = app->modules_to_json();
	ASSERT_EQ(json_object_array_length(list.get()), 40u);
	EXPECT_STREQ(json_object_to_json_string_ext(json_object_array_get_idx(list.get(), 4), JSON_C_TO_STRING_PLAIN),
		     R"({"index":4,"name":"fake4","state":1,"module":null})");
	EXPECT_STREQ(json_object_to_json_string_ext(json_object_array_get_idx(list.get(), 5), JSON_C_TO_STRING_PLAIN),
		     R"({"index":5})");
	// A module that was never initialised is skipped at shutdown.
	test::captured_log logs;
	EXPECT_FALSE(app->qarn_shutdown());
	EXPECT_EQ(app->get_module(4)->get_state(), MODULE_ALLOCATED);
	EXPECT_EQ(test::count_containing(logs, "not inited - not shut down"), 2u);
}

// The thread checks are compiled into the sanitizer build: the application's
// own operations called from another thread end the process.
using ApplicationDeathTest = app_fixture;

TEST_F(ApplicationDeathTest, ItsThreadsOperationsRefuseAnotherThread)
{
#if !QARN_THREAD_CHECKS
	GTEST_SKIP() << "the thread checks are compiled out (NDEBUG)";
#else
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto app = make_app();
	ASSERT_FALSE(app->start());
	EXPECT_DEATH(std::thread([&app] {
		(void)app->fire_event_synchronously(qarn_event{L_UPDATE_DEVICE, qarn_now(), QARN_FFL, {}});
	}).join(),
		     "Thread contract broken: not on the application thread");
	EXPECT_DEATH(std::thread([&app] { (void)app->loop_iteration(qarn_now(), 0); }).join(),
		     "Thread contract broken: not on the application thread");
	quit_and_shut_down(*app);
#endif
}

} // namespace
} // namespace qarn
