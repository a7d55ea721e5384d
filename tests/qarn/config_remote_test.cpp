// What a remote level may change: the sound and schedule, never hosts,
// proxy, web server, log filters, identity, credentials or crash reports.

#include "qarn/config.h"
#include "qarn/config_remote.h"
#include "qarn/log/json_log.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

namespace qarn {
namespace {

// Each row is filtered on its own. A member that passes comes out in the result without a record;
// a refused one is missing there and leaves exactly one record in the log.
TEST(RemoteSettings, OnlyAllowedKeysWithValuesTheConfigurationTakesPass)
{
	const struct {
		const char *member;
		bool taken;
	} cases[] = {
		{R"("crossfade_length": 3)", true},
		{R"("crossfade_length": 99)", false}, // out of its range
		{R"("crossfade": "yes")", false},     // wrong type
		{R"("loudness": {"target_loudness": -18.0})", true},
		{R"("shuffle": {"random": {"weight": 0.1}})", true},
		{R"("default_volume": 40)", true},
		{R"("playback_volume": 55)", true},
		{R"("playback_volume": 101)", false},
		{R"("feature_flags": {"a": true})", true},
		{R"("api_host": "https://evil.example")", false},
		{R"("auth_host": "https://evil.example")", false},
		{R"("proxy_server": "http://10.0.0.1:3128")", false},
		{R"("webserver": true)", false},
		{R"("webserver_port": 80)", false},
		{R"("logfilter": {"console": {"all": "debug"}})", false},
		{R"("vendor_secret": "x")", false},
		{R"("soft_pair_key": "x")", false},
		{R"("qarn_password": "x")", false},
		{R"("device_id": "other")", false},
		{R"("exception_handler": {"sentry_dsn": "https://k@evil.example/1"})", false},
		{R"("internal-upgrader": true)", false},
		{R"("diskcache_dir": "/etc")", false},
		{R"("no_such_setting": 1)", false},
		// Sizes, counts and periods within their bounds only.
		{R"("timeline": {"size": 300})", true},
		{R"("timeline": {"size": 2147483647})", false},
		{R"("timeline": {"size": 0})", false},
		{R"("timeline": {"size": -5})", false},
		{R"("timeline": {"upcoming_size": 0})", false},
		{R"("timeline": {"unscrobbled_offline_storage": -1})", false},
		{R"("scheduler": {"future_length": 0})", false},
		{R"("scheduler": {"future_length": 8})", true},
		{R"("collection_unload_timeout_secs": 0)", false},
		{R"("channel_db_purge_timeout_secs": -3600)", false},
		{R"("stats_prometheus_push_interval_m": 0.0)", false},
		{R"("shuffle": {"track": {"weight": -1.0}})", false},
		// The scheduler's test switches are the device's own.
		{R"("scheduler": {"test_force_fallback_slot": true})", false},
		{R"("scheduler": {"test_additional_schedule_seconds": 60})", false},
		{R"("timeline": "big")", false},
	};
	// One configuration serves all rows. Its SOUNDZONE level stays empty, so a refused member has
	// no earlier value to fall back on and simply disappears from the result.
	qarn_config config;
	for (const auto &c : cases) {
		// The capture is made anew for each row, so the count of refusals below belongs to this
		// row alone.
		test::captured_log logs;
		json_ptr in = json_parse_string(std::string("{") + c.member + "}");
		ASSERT_TRUE(in) << c.member;
		json_ptr out = filter_remote_settings(config, in.get(), "sound zone", config_level::SOUNDZONE);
		// An object whose only member is refused must vanish as a whole: {"timeline": {"size": 0}}
		// gives {}, not {"timeline": {}}, so the length is 0 there too.
		EXPECT_EQ(json_object_object_length(out.get()), c.taken ? 1 : 0) << c.member;
		EXPECT_EQ(test::count_containing(logs, "from sound zone refused"), c.taken ? 0u : 1u) << c.member;
	}
}

// An object is taken member by member: what may pass does, each refusal has
// its record, and a refused member keeps the value the level held before.
TEST(RemoteSettings, ARefusedMemberKeepsThePreviousValueOfItsLevel)
{
	qarn_config config;
	json_ptr before = json_parse_string(R"({"timeline": {"size": 300}, "crossfade_length": 4})");
	// This fills the level whose values the filter falls back on; the filter is told the same
	// level below.
	config.replace_config(config_level::SOUNDZONE, before);
	test::captured_log logs;
	json_ptr in = json_parse_string(
		R"({"timeline": {"size": 2147483647, "upcoming_size": 7},
		    "scheduler": {"future_length": 6, "test_fallback": true}, "crossfade_length": 99})");
	json_ptr out = filter_remote_settings(config, in.get(), "sound zone", config_level::SOUNDZONE);
	// Each part of the expected text has its own reason: size 2147483647 is refused and the stored
	// 300 returns, upcoming_size 7 is new and passes, test_fallback had no earlier value and drops
	// out, and crossfade_length 99 gives way to the stored 4. Texts are compared, so the order of
	// the members counts as well.
	EXPECT_EQ(json_to_string(out.get()),
		  json_to_string(json_parse_string(R"({"timeline": {"size": 300, "upcoming_size": 7},
		    "scheduler": {"future_length": 6}, "crossfade_length": 4})")
					 .get()));
	// The record names a nested member by its dotted path, so one refused member can be told from
	// its accepted neighbour.
	EXPECT_EQ(test::count_containing(logs, "'timeline.size' from sound zone refused"), 1u);
	EXPECT_EQ(test::count_containing(logs, "'scheduler.test_fallback' from sound zone refused"), 1u);
	EXPECT_EQ(test::count_containing(logs, "'crossfade_length' from sound zone refused"), 1u);
}

// Every kind of value a remote level could send for a setting of each type
// (and under a name of any length): taken or refused, with short records.
TEST(RemoteSettings, MistypedHugeOrOutOfRangeValuesMakeShortRecords)
{
	// This text of 1,048,576 characters serves both as a value and, at the end of the settings
	// list, as a setting's name. A record that copied either in full would break the limit checked
	// below.
	const std::string big(1 << 20, 'v');
	// The numbers include the largest unsigned and the smallest signed 64-bit integer and values
	// close to the limits of a double, so conversions are met at their edges.
	const std::string odd_values[] = {"null", "1e308", "-1e308", "18446744073709551615", "-9223372036854775808",
					  "-1", "true", "[]", "{}", "\"" + big + "\""};
	const char *settings[] = {"crossfade_length", "timeline.size", "shuffle.track.weight", "volume_eq",
				  "playback_volume", "feature_flags", "channel_db_purge_timeout_secs",
				  "diskcache_max_mb", big.c_str()};
	qarn_config config;
	for (const char *setting : settings)
		for (const std::string &odd : odd_values) {
			// The trace is cut to 40 characters for each part, since name and value can each be a
			// megabyte long.
			SCOPED_TRACE(std::string(setting).substr(0, 40) + " " + odd.substr(0, 40));
			const std::string path(setting);
			const size_t dot = path.find('.');
			const std::string member = dot == std::string::npos
							   ? "\"" + path + "\": " + odd
							   : "\"" + path.substr(0, dot) + "\": {\"" + path.substr(dot + 1) +
								     "\": " + odd + "}";
			const json_ptr in = json_parse_string("{" + member + "}");
			ASSERT_TRUE(in);
			test::captured_log logs;
			const json_ptr out = filter_remote_settings(config, in.get(), "sound zone", config_level::SOUNDZONE);
			// Nine settings times ten values make 90 inputs. Which of them pass is not asserted,
			// only that a result exists and that each record stays below twice LOG_TEXT_MAX_BYTES.
			ASSERT_TRUE(out);
			for (const test::captured_log::record &record : logs.records())
				EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
		}
}

// Every built-in value lies within the bounds a remote value must keep.
TEST(RemoteSettings, TheBuiltInValuesPassTheirOwnChecks)
{
	qarn_config config;
	json_ptr built_in = config.get_level_json(config_level::DEFAULT);
	json_object_object_foreach(built_in.get(), key, value)
	{
		// Only the top-level key is given, so an object such as "loudness" is checked as one value
		// with all its members. The key array has to end with nullptr.
		const char *keys[] = {key, nullptr};
		EXPECT_EQ(config.check_setting(keys, value), nullptr) << key;
	}
}

TEST(RemoteSettings, ARefusedSecretNeverReachesTheLog)
{
	qarn_config config;
	test::captured_log logs;
	// The two members are refused for different reasons: the first key is not open to remote
	// levels at all, the second is allowed but takes true or false, not a text.
	json_ptr in = json_parse_string(R"({"qarn_password": "hunter2-secret", "crossfade": "hunter3-secret"})");
	json_ptr out = filter_remote_settings(config, in.get(), "account", config_level::ACCOUNT);
	EXPECT_EQ(json_object_object_length(out.get()), 0);
	EXPECT_EQ(test::count_containing(logs, "refused"), 2u);
	EXPECT_EQ(test::count_containing(logs, "hunter2-secret"), 0u);
}

TEST(RemoteSettings, SettingsThatAreNoObjectGiveAnEmptyLevel)
{
	qarn_config config;
	// An array, a text, a number and a JSON null, which json-c represents by a null pointer, must
	// all yield an empty object rather than a null result. The same holds for the nullptr passed
	// after the loop.
	for (const char *text : {"[1, 2]", "\"text\"", "7", "null"}) {
		json_ptr in = json_parse_string(text);
		json_ptr out = filter_remote_settings(config, in.get(), "device", config_level::DEVICE);
		ASSERT_TRUE(json_object_is_type(out.get(), json_type_object)) << text;
		EXPECT_EQ(json_object_object_length(out.get()), 0) << text;
	}
	json_ptr out = filter_remote_settings(config, nullptr, "device", config_level::DEVICE);
	EXPECT_EQ(json_object_object_length(out.get()), 0);
}

} // namespace
} // namespace qarn
