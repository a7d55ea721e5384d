// What a remote level may change: the sound and schedule, never hosts,
// proxy, web server, log filters, identity, credentials or crash reports.

#include "qarn/config.h"
#include "qarn/config_remote.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <string>

namespace qarn {
namespace {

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
	};
	qarn_config config;
	for (const auto &c : cases) {
		test::captured_log logs;
		json_ptr in = json_parse_string(std::string("{") + c.member + "}");
		ASSERT_TRUE(in) << c.member;
		json_ptr out = filter_remote_settings(config, in.get(), "sound zone");
		EXPECT_EQ(json_object_object_length(out.get()), c.taken ? 1 : 0) << c.member;
		EXPECT_EQ(test::count_containing(logs, "from sound zone refused"), c.taken ? 0u : 1u) << c.member;
	}
}

TEST(RemoteSettings, ARefusedSecretNeverReachesTheLog)
{
	qarn_config config;
	test::captured_log logs;
	json_ptr in = json_parse_string(R"({"qarn_password": "hunter2-secret", "crossfade": "hunter3-secret"})");
	json_ptr out = filter_remote_settings(config, in.get(), "account");
	EXPECT_EQ(json_object_object_length(out.get()), 0);
	EXPECT_EQ(test::count_containing(logs, "refused"), 2u);
	EXPECT_EQ(test::count_containing(logs, "hunter2-secret"), 0u);
}

TEST(RemoteSettings, SettingsThatAreNoObjectGiveAnEmptyLevel)
{
	qarn_config config;
	for (const char *text : {"[1, 2]", "\"text\"", "7", "null"}) {
		json_ptr in = json_parse_string(text);
		json_ptr out = filter_remote_settings(config, in.get(), "device");
		ASSERT_TRUE(json_object_is_type(out.get(), json_type_object)) << text;
		EXPECT_EQ(json_object_object_length(out.get()), 0) << text;
	}
	json_ptr out = filter_remote_settings(config, nullptr, "device");
	EXPECT_EQ(json_object_object_length(out.get()), 0);
}

} // namespace
} // namespace qarn
