/*
 * Drives file logging at two levels: as a lone module beside a log_app, and inside a whole
 * application built from registered module sets. In both, the tests write a setting into the
 * configuration and then hand the module a CONFIG_CHANGED event themselves, so the order is
 * setting first, event second. Results are read back through the log module's status, the task
 * manager, command replies and the directory on disk. Each test works in its own temporary
 * directory, which is removed at the end.
 */
#include "qarn/cmd.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/log_handlers/file_log.h"
#include "qarn/log_handlers/log_modules.h"
#include "qarn/request/request_modules.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/session/session_modules.h"
#include "tests/qarn/log_handlers/recording_handler.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <filesystem>
#include <fstream>

#include <sys/time.h>

namespace qarn {
namespace {

namespace fs = std::filesystem;

size_t handler_count(qarn_log_module &module)
{
	// The status object must stay alive until the count is taken, because
	// json_object_object_get_ex lends a pointer into it and adds no reference.
	json_ptr status = module.get_json();
	json_object *handlers = nullptr;
	EXPECT_TRUE(json_object_object_get_ex(status.get(), "log_handlers", &handlers));
	return json_object_object_length(handlers);
}

// File logging follows "log_dir": off while it is empty, on once it is set,
// off again when it is cleared, and off at shutdown.
TEST(FileLogModule, FollowsTheLogDirectorySetting)
{
	// mkdtemp replaces the six X characters in place, so it needs a writable string, and root may
	// be copied from it only afterwards.
	std::string pattern = (fs::temp_directory_path() / "qarn_file_log_module_XXXXXX").string();
	ASSERT_NE(mkdtemp(pattern.data()), nullptr);
	const fs::path root = pattern;

	test::log_app a;
	qarn_file_log module;
	EXPECT_EQ(module.name, "file_log");
	// A ret_t tests true on failure, so EXPECT_FALSE here means that the call succeeded.
	EXPECT_FALSE(module.qarn_init(a.app.get()));
	EXPECT_EQ(module.get_handler(), nullptr);
	EXPECT_EQ(handler_count(a.module()), 1u);

	// The module is a local object that was not registered with the application, so the test calls
	// its event handler directly.
	const auto changed = [&](const std::string &key) {
		EXPECT_FALSE(module.qarn_event_handler(
			a.app.get(), qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{key}}));
	};
	// Neither "a" nor "a/logs" exists yet, so the check below also proves that missing parent
	// directories are made.
	a.config().set_string(config_level::RUNTIME, (root / "a" / "logs").string(), "log_dir", nullptr);
	changed("log_dir");
	ASSERT_NE(module.get_handler(), nullptr);
	EXPECT_TRUE(fs::is_directory(root / "a" / "logs"));
	EXPECT_EQ(handler_count(a.module()), 2u);

	// Any change re-reads the file size limit.
	a.config().set_int(config_level::RUNTIME, 3, "log-file-max-mb", nullptr);
	changed("log-file-max-mb");
	// The limit is set in megabytes and reported in bytes: 3 becomes 3 << 20, which is 3145728.
	json_ptr status = module.get_handler()->get_status();
	json_object *limit = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(status.get(), "max_log_file_size", &limit));
	EXPECT_EQ(json_object_get_int64(limit), 3 << 20);

	// Another directory keeps the handler; it is used from the next file on.
	file_log_handler *handler = module.get_handler();
	a.config().set_string(config_level::RUNTIME, (root / "b").string(), "log_dir", nullptr);
	changed("log_dir");
	EXPECT_EQ(module.get_handler(), handler);

	a.config().set_string(config_level::RUNTIME, "", "log_dir", nullptr);
	changed("log_dir");
	EXPECT_EQ(module.get_handler(), nullptr);
	EXPECT_EQ(handler_count(a.module()), 1u);

	// Switched on once more so that shutdown has a live handler to take away; after the clearing
	// above, the last checks would hold without it.
	a.config().set_string(config_level::RUNTIME, (root / "c").string(), "log_dir", nullptr);
	changed("log_dir");
	ASSERT_NE(module.get_handler(), nullptr);
	EXPECT_FALSE(module.qarn_shutdown(a.app.get()));
	EXPECT_EQ(module.get_handler(), nullptr);
	EXPECT_EQ(handler_count(a.module()), 1u);
	fs::remove_all(root);
}

// The whole application: the cleaner runs as the task "log::dir_clean" of
// the task manager, and the commands reach the registry.
class FileLogInApplication : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "qarn_file_log_app_XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		root = pattern;
		qarn_application_setup setup;
		register_session_modules(setup.modules);
		register_framework_modules(setup.modules);
		register_health_modules(setup.modules);
		register_log_modules(setup.modules);
		register_request_modules(setup.modules);
		// The filters are cleared before the handler is returned, because they are read when it is
		// registered.
		setup.log_handler_factory = [](qarn_application *app) {
			test::clear_default_filters(app->get_config());
			return std::make_unique<test::recording_handler>("console");
		};
		app = new_application(setup);
		qarn_config &config = app->get_config();
		config.set_string(config_level::ARGUMENT, (root / "cache").string(), "diskcache_dir", nullptr);
		config.set_int(config_level::ARGUMENT, 0, "shutdown_wait_time_ms", nullptr);
		// Set before start(), so the tests find root/logs in place and can write into it without
		// creating it.
		config.set_string(config_level::ARGUMENT, (root / "logs").string(), "log_dir", nullptr);
		config.set_string(config_level::ARGUMENT, "err", "logfilter", "file", "corvo", nullptr);
		// No handler named "rec" exists yet. TestErrorLogCommand adds one later, and its filter
		// has to be there by then.
		config.set_string(config_level::ARGUMENT, "err", "logfilter", "rec", "corvo", nullptr);
		ASSERT_FALSE(app->start());
		// Borrowed pointers into the application, not to be used once app has been reset.
		module = app->find<qarn_file_log>();
		cmds = app->find<qarn_cmd_interface>();
		ASSERT_NE(module, nullptr);
		ASSERT_NE(cmds, nullptr);
	}

	void TearDown() override
	{
		// googletest runs TearDown even when an ASSERT ended SetUp early, so app may still be null
		// here.
		if (app) {
			app->get_session()->request_quit("test", QARN_FFL);
			// Turns the loop until it reports its end, for at most 1000 passes, so that a quit
			// that hangs cannot block the test run.
			for (int i = 0; i < 1000 && app->loop_iteration(qarn_now(), 10 * NS_PER_MS); ++i) {
			}
			app->shutdown_modules();
			app.reset();
		}
		// Comes after the application is destroyed, so no module still has files in use there.
		fs::remove_all(root);
	}

	ret_t run_command(const char *name, qarn_cmd_args args)
	{
		qarn_cmd_def def;
		if (ret_t missing = cmds->get_def(name, def))
			return missing;
		// Stands unless the handler replies before it returns. The callback writes into this
		// local, so the helper suits only commands that answer at once.
		ret_t result = qarn_make_ret(FAIL, QARN_FFL, "no reply");
		def.handler(std::move(args), [&](const ret_t &r) { result = r; });
		return result;
	}

	test::mask_guard masks;
	fs::path root;
	std::unique_ptr<qarn_application> app;
	qarn_file_log *module = nullptr;
	qarn_cmd_interface *cmds = nullptr;
};

TEST_F(FileLogInApplication, CleanerTaskDeletesByTheSettings)
{
	auto *tasks = app->find<qarn_task_manager_interface>();
	ASSERT_NE(tasks, nullptr);
	ASSERT_TRUE(tasks->get_task(qarn_file_log::CLEANER_TASK));
	// Scheduled, but not before 30 s.
	EXPECT_GT(tasks->get_task(qarn_file_log::CLEANER_TASK)->get_next_run(), steady_now() + 20 * NS_PER_SEC);

	const fs::path dir = root / "logs";
	const time_t now = time(nullptr);
	const auto make_file = [&](const char *name, time_t age) {
		const fs::path path = dir / name;
		// resize_file needs an existing file, so an empty one is created and then grown to 1 MiB.
		// The times are set last because resizing would update them.
		std::ofstream(path).close();
		fs::resize_file(path, 1 << 20);
		const timeval times[2] = {{now - age, 0}, {now - age, 0}};
		ASSERT_EQ(utimes(path.c_str(), times), 0);
	};
	make_file("corvo-new.log.gz", 60);
	make_file("corvo-mid.log.gz", 120);
	make_file("corvo-old.log.gz", 3 * 86400);
	// With these limits the three-day-old file exceeds two days, and the other two together hold 2
	// MiB against 1 MB, so the older of them has to go as well.
	app->get_config().set_int(config_level::RUNTIME, 2, "log-keep-days", nullptr);
	app->get_config().set_int(config_level::RUNTIME, 1, "log-max-mb", nullptr);

	ASSERT_FALSE(tasks->run_now(qarn_file_log::CLEANER_TASK, QARN_FFL));
	// The deletion shows only as the loop turns, so this polls for the middle file to vanish, for
	// at most 500 passes.
	for (int i = 0; i < 500 && fs::exists(dir / "corvo-mid.log.gz"); ++i)
		app->loop_iteration(qarn_now(), 10 * NS_PER_MS);
	EXPECT_TRUE(fs::exists(dir / "corvo-new.log.gz"));
	EXPECT_FALSE(fs::exists(dir / "corvo-mid.log.gz"));
	EXPECT_FALSE(fs::exists(dir / "corvo-old.log.gz"));

	// Off with the directory setting: the task goes with the handler.
	app->get_config().set_string(config_level::RUNTIME, "", "log_dir", nullptr);
	ASSERT_FALSE(module->qarn_event_handler(
		app.get(), qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{"log_dir"}}));
	EXPECT_FALSE(tasks->get_task(qarn_file_log::CLEANER_TASK));
}

TEST_F(FileLogInApplication, LogCopyCommand)
{
	const fs::path dest = root / "copy";
	fs::create_directories(dest);
	// The temporary stream closes at the end of the statement, so the file is complete before the
	// copy. Its name lacks the "corvo-" prefix, and it is expected in the copy all the same.
	std::ofstream(root / "logs" / "notes.txt") << "x";
	// An empty path and an argument of the wrong type give different codes.
	EXPECT_EQ(ret_code(run_command("log_copy", {std::string()})), FAIL_BAD_DATA);
	EXPECT_EQ(ret_code(run_command("log_copy", {int32_t{3}})), FAIL_PARAM);
	EXPECT_FALSE(run_command("log_copy", {dest.string()}));
	EXPECT_TRUE(fs::exists(dest / "notes.txt"));

	app->get_config().set_string(config_level::RUNTIME, "", "log_dir", nullptr);
	ASSERT_FALSE(module->qarn_event_handler(
		app.get(), qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{"log_dir"}}));
	// The destination is still valid, so the failure comes from file logging being off.
	EXPECT_EQ(ret_code(run_command("log_copy", {dest.string()})), FAIL_UNAVAILABLE);
}

TEST_F(FileLogInApplication, TestErrorLogCommand)
{
	test::recording_handler rec("rec");
	auto &log_module = *app->find<qarn_log_module>();
	log_module.add_log_handler(&rec);
	qarn_cmd_def def;
	ASSERT_FALSE(cmds->get_def("test_error_log", def));
	EXPECT_EQ(def.flags, 10);
	EXPECT_FALSE(run_command("test_error_log", {}));
	EXPECT_TRUE(rec.wait_for_text("This is a test error."));
	// The module holds a pointer to this local handler and outlives it until TearDown, so it must
	// be taken out first.
	log_module.remove_log_handler(&rec);
}

} // namespace
} // namespace qarn
