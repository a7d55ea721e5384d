#include "qarn/log/file_log.h"
#include "tests/qarn/log/recording_handler.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <filesystem>

namespace qarn {
namespace {

namespace fs = std::filesystem;

size_t handler_count(qarn_log_module &module)
{
	json_ptr status = module.get_json();
	json_object *handlers = nullptr;
	EXPECT_TRUE(json_object_object_get_ex(status.get(), "log_handlers", &handlers));
	return json_object_object_length(handlers);
}

// File logging follows "log_dir": off while it is empty, on once it is set,
// off again when it is cleared, and off at shutdown.
TEST(FileLogModule, FollowsTheLogDirectorySetting)
{
	std::string pattern = (fs::temp_directory_path() / "qarn_file_log_module_XXXXXX").string();
	ASSERT_NE(mkdtemp(pattern.data()), nullptr);
	const fs::path root = pattern;

	test::log_app a;
	qarn_file_log module;
	EXPECT_EQ(module.name, "file_log");
	EXPECT_FALSE(module.qarn_init(a.app.get()));
	EXPECT_EQ(module.get_handler(), nullptr);
	EXPECT_EQ(handler_count(a.module()), 1u);

	const auto changed = [&](const std::string &key) {
		EXPECT_FALSE(module.qarn_event_handler(
			a.app.get(), qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{key}}));
	};
	a.config().set_string(config_level::RUNTIME, (root / "a" / "logs").string(), "log_dir", nullptr);
	changed("log_dir");
	ASSERT_NE(module.get_handler(), nullptr);
	EXPECT_TRUE(fs::is_directory(root / "a" / "logs"));
	EXPECT_EQ(handler_count(a.module()), 2u);

	// Any change re-reads the file size limit.
	a.config().set_int(config_level::RUNTIME, 3, "log-file-max-mb", nullptr);
	changed("log-file-max-mb");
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

	a.config().set_string(config_level::RUNTIME, (root / "c").string(), "log_dir", nullptr);
	changed("log_dir");
	ASSERT_NE(module.get_handler(), nullptr);
	EXPECT_FALSE(module.qarn_shutdown(a.app.get()));
	EXPECT_EQ(module.get_handler(), nullptr);
	EXPECT_EQ(handler_count(a.module()), 1u);
	fs::remove_all(root);
}

} // namespace
} // namespace qarn
