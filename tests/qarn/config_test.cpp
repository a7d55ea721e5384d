#include "protos/module-data/module_data.pb.h"
#include "qarn/config.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

TEST(Config, LaterLevelsOverrideAndAbsentValuesReadAsEmpty)
{
	qarn_config config(nullptr);
	EXPECT_EQ(config.get_int("shutdown_wait_time_ms", nullptr), 1000);
	EXPECT_FALSE(config.get_bool("webserver", nullptr));
	config.set_bool(config_level::ARGUMENT, true, "webserver", nullptr);
	EXPECT_TRUE(config.get_bool("webserver", nullptr));
	config.set_bool(config_level::RUNTIME, false, "webserver", nullptr);
	EXPECT_FALSE(config.get_bool("webserver", nullptr));

	EXPECT_EQ(config.get_string("websocket", "heartbeat_ms", nullptr), "60000");
	EXPECT_EQ(config.get_string("no", "such", "key", nullptr), "");
	EXPECT_EQ(config.get_int("websocket", nullptr), 0);
	EXPECT_EQ(config.get_int(nullptr), 0);

	// A path through a value that is no object leaves the level intact.
	config.set_int(config_level::RUNTIME, 5, "webserver", "x", nullptr);
	EXPECT_FALSE(config.get_bool("webserver", nullptr));
}

TEST(Config, PersistedLevelsSurviveAPackAndUnpack)
{
	qarn_config saved(nullptr);
	saved.set_int(config_level::RUNTIME, 80, "playback_volume", nullptr);
	saved.set_string(config_level::DEVICE, "Shop", "display_name", nullptr);
	saved.set_bool(config_level::ARGUMENT, true, "fresh_session", nullptr);
	config_data data;
	ASSERT_FALSE(saved.pack_config(data));
	EXPECT_EQ(data.runtime_config(), "{ \"playback_volume\": 80 }");
	EXPECT_TRUE(data.arg_config().empty());
	EXPECT_EQ(data.location_config(), "{ }");

	qarn_config restored(nullptr);
	ASSERT_FALSE(restored.unpack_config(data));
	EXPECT_EQ(restored.get_int("playback_volume", nullptr), 80);
	EXPECT_EQ(restored.get_string("display_name", nullptr), "Shop");
	EXPECT_FALSE(restored.get_bool("fresh_session", nullptr));

	// Text that does not parse, and stored "null", change nothing.
	data.set_runtime_config("{ not json");
	data.set_device_config("null");
	ASSERT_FALSE(restored.unpack_config(data));
	EXPECT_EQ(restored.get_int("playback_volume", nullptr), 80);
	EXPECT_EQ(restored.get_string("display_name", nullptr), "Shop");

	// The session's reset empties what came from outside.
	ASSERT_FALSE(restored.reset(93));
	EXPECT_EQ(restored.get_int("playback_volume", nullptr), 0);
	EXPECT_EQ(restored.get_string("display_name", nullptr), "Unnamed display_name");
}

} // namespace
} // namespace qarn
