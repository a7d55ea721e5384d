// What each table version writes of the host's record into the
// configuration, at the Argument level.

#include "qarn/config.h"
#include "vantrelapi/engine_thread.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

namespace qarn {
namespace {

// Fills a host record for one table version, lets write_host_config put it into a fresh
// configuration and reads the result back in two ways. Typed getters check the values, and most
// flags are asked with the opposite of the expected answer as fallback, so a key that was never
// written fails. The Argument level as text shows which keys were left out, which a getter can't
// tell, since it may answer with a default. Each test changes a few fields of the full record and
// needs its own configuration, because writes from an earlier record would stay visible.
host_config full_record(int32_t version)
{
	host_config c;
	c.table_version = version;
	c.config_version = 2;
	c.sdk_version = {version, 0};
	c.diskcache_dir = "/data/cache";
	c.diskcache_max_mb = 500;
	c.diskcache_remain_mb = 40;
	c.output_sample_channels = 2;
	c.output_sample_rate = 48000;
	c.vendor_hardware_id = "hw-1";
	c.vendor_product_name = "Shop box";
	c.vendor_secret = "secret";
	c.app_version = "12.3";
	return c;
}

// The Argument level as text, to ask what it holds.
std::string argument_level(const qarn_config &config)
{
	// json-c keeps the text inside the object, so level must live until the return value has
	// copied it. The plain format puts no spaces between key and value, which the search for an
	// empty vendor_secret below relies on.
	json_ptr level = config.get_level_json(config_level::ARGUMENT);
	return json_object_to_json_string_ext(level.get(), JSON_C_TO_STRING_PLAIN);
}

// The record still carries limits of 500 and 40 MB, yet neither reaches the level: streaming only
// overrides them.
TEST(HostConfigWrites, StreamingOnlyTurnsTheCacheOff)
{
	host_config c = full_record(5);
	c.streaming_only = true;
	qarn_config config;
	write_host_config(config, c);
	EXPECT_FALSE(config.get_bool("diskcache", "enabled", nullptr, true));
	EXPECT_TRUE(config.get_bool("capabilities", "streaming_only", nullptr, false));
	EXPECT_FALSE(config.get_bool("capabilities", "diskcache_max_mb", nullptr, true));
	EXPECT_EQ(argument_level(config).find("diskcache_max_mb_hard"), std::string::npos);
	EXPECT_EQ(argument_level(config).find("diskcache_remain_mb"), std::string::npos);
}

// A zero limit is not written as 0: its key stays out, and for the maximum the capability flag
// turns true instead. With 500 and 40 both keys hold these numbers and the flag is false.
TEST(HostConfigWrites, CacheLimits)
{
	host_config c = full_record(3);
	c.diskcache_max_mb = 0;
	c.diskcache_remain_mb = 0;
	qarn_config config;
	write_host_config(config, c);
	EXPECT_TRUE(config.get_bool("capabilities", "diskcache_max_mb", nullptr, false));
	EXPECT_EQ(argument_level(config).find("diskcache_max_mb_hard"), std::string::npos);
	EXPECT_EQ(argument_level(config).find("diskcache_remain_mb"), std::string::npos);

	qarn_config limited;
	write_host_config(limited, full_record(3));
	EXPECT_EQ(limited.get_int("diskcache_max_mb_hard", nullptr), 500);
	EXPECT_EQ(limited.get_int("diskcache_remain_mb", nullptr), 40);
	EXPECT_FALSE(limited.get_bool("capabilities", "diskcache_max_mb", nullptr, true));
}

TEST(HostConfigWrites, IdentityAndVersionsByTable)
{
	for (int32_t v = 2; v <= 5; ++v) {
		SCOPED_TRACE(v);
		qarn_config config;
		write_host_config(config, full_record(v));
		EXPECT_EQ(config.get_string("device_id", nullptr), "hw-1");
		EXPECT_EQ(config.get_string("display_name", nullptr), "Shop box");
		EXPECT_EQ(config.get_string("vendor_secret", nullptr), "secret");
		EXPECT_EQ(config.get_string("app_version", "version", nullptr), "12.3");
		EXPECT_EQ(config.get_string("diskcache_dir", nullptr), "/data/cache");
		EXPECT_EQ(config.get_int("output_sample_rate", nullptr), 48000);
		EXPECT_EQ(config.get_string("device_type", nullptr), "embedded");
		EXPECT_TRUE(config.get_bool("no-upgrade", nullptr, false));
		EXPECT_FALSE(config.get_bool("download_images", nullptr, true));
		const std::string level = argument_level(config);
		if (v == 2) {
			// Version 2 is recorded as a plain number under two sections; the later versions give
			// a text instead, such as "4.0" for version 4.
			EXPECT_EQ(config.get_int("corvo_version", "api_version", nullptr), 2);
			EXPECT_EQ(config.get_int("app_version", "api_version", nullptr), 2);
			EXPECT_EQ(level.find("sdk_version"), std::string::npos);
		} else {
			EXPECT_EQ(config.get_string("sdk_version", "version", nullptr), std::to_string(v) + ".0");
		}
		// Compares two truths, so it checks both directions: the key must be absent for versions 2
		// and 3 and present for 4 and 5.
		EXPECT_EQ(level.find("exception_handler") != std::string::npos, v >= 4);
	}
}

TEST(HostConfigWrites, MissingTextsAreLeftAlone)
{
	host_config c = full_record(5);
	c.vendor_hardware_id.reset();
	c.vendor_secret.reset();
	c.diskcache_dir.reset();
	qarn_config config;
	write_host_config(config, c);
	const std::string level = argument_level(config);
	EXPECT_EQ(level.find("device_id"), std::string::npos);
	EXPECT_EQ(level.find("vendor_secret"), std::string::npos);
	// No directory came from the host, so the getter answers with the built-in one.
	EXPECT_EQ(config.get_string("diskcache_dir", nullptr), "cache");

	// Version 2 writes empty texts as they are.
	host_config old = full_record(2);
	old.diskcache_dir = "";
	old.vendor_secret = "";
	qarn_config config2;
	write_host_config(config2, old);
	// The fallback "x" differs from the text written, so it can't pass for it.
	EXPECT_EQ(config2.get_string("diskcache_dir", nullptr, "x"), "");
	EXPECT_NE(argument_level(config2).find("\"vendor_secret\":\"\""), std::string::npos);
}

// has_options stays true in both halves, so the key depends on initially_paused alone. A false
// value leaves the key out; it is not written as false.
TEST(HostConfigWrites, InitiallyPausedOnlyWhenSet)
{
	host_config c = full_record(5);
	c.has_options = true;
	c.initially_paused = false;
	qarn_config config;
	write_host_config(config, c);
	EXPECT_EQ(argument_level(config).find("playback_paused"), std::string::npos);
	c.initially_paused = true;
	qarn_config paused;
	write_host_config(paused, c);
	EXPECT_TRUE(paused.get_bool("playback_paused", nullptr, false));
}

} // namespace
} // namespace qarn
