// Base URLs of the back-end services: the environment's table and the
// per-kind overrides.

#include "qarn/config.h"
#include "qarn/service_hosts.h"
#include "qarn/socket/ssl_context.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

#include <string>

namespace qarn {
namespace {

constexpr host_t all_kinds[] = {HOST_API,        HOST_AUTH,      HOST_LOG,         HOST_RADIO, HOST_BUILD,
				HOST_CONTENT,    HOST_BACKOFFICE, HOST_BUSINESS,   HOST_WS,    HOST_PROMETHEUS,
				HOST_MUSIC_ADMIN, HOST_VESK,     HOST_PLAY_ADMIN};

TEST(ServiceHosts, EveryKindHasAnHttpsOriginInBothEnvironmentsAndItsOwnSetting)
{
	const char *names[] = {"api",        "auth",     "log", "radio",      "build",       "content",   "backoffice",
			       "business",   "ws",       "prometheus", "music_admin", "vesk", "play_admin"};
	for (host_t kind : all_kinds) {
		const size_t slot = static_cast<size_t>(kind - 1);
		EXPECT_EQ(host_override_keys()[slot], std::string(names[slot]) + "_host");
		for (const host_table *table : {&production_hosts(), &staging_hosts()}) {
			const std::string_view url = (*table)[slot];
			EXPECT_EQ(url.substr(0, 8), "https://") << url;
			EXPECT_EQ(url.find('/', 8), std::string_view::npos) << url;
		}
		EXPECT_NE(production_hosts()[slot], staging_hosts()[slot]);
	}
}

TEST(ServiceHosts, TheEnvironmentSelectsTheTable)
{
	qarn_config config;
	test::captured_log logs;
	for (host_t kind : all_kinds)
		EXPECT_EQ(get_host_url(config, kind), production_hosts()[kind - 1]);
	config.set_string(config_level::DEVICE, "staging", "environment", nullptr);
	for (host_t kind : all_kinds)
		EXPECT_EQ(get_host_url(config, kind), staging_hosts()[kind - 1]);
	EXPECT_EQ(test::count_containing(logs, "Fallback"), 0u);

	// Anything else falls back to production, logged at every call.
	config.set_string(config_level::RUNTIME, "Staging", "environment", nullptr);
	EXPECT_EQ(get_host_url(config, HOST_WS), production_hosts()[HOST_WS - 1]);
	EXPECT_EQ(get_host_url(config, HOST_WS), production_hosts()[HOST_WS - 1]);
	EXPECT_EQ(test::count_containing(
			  logs, R"(invalid "environment": "Staging". Fallback to "environment": "production")"),
		  2u);
}

TEST(ServiceHosts, AnOverrideWinsOverBothEnvironmentsAndIsLoggedOncePerValue)
{
	qarn_config config;
	test::captured_log logs;
	for (host_t kind : all_kinds) {
		const std::string key(host_override_keys()[kind - 1]);
		const std::string url = "https://kind.example.test:" + std::to_string(8000 + kind);
		config.set_string(config_level::RUNTIME, url, key.c_str(), nullptr);
		EXPECT_EQ(get_host_url(config, kind), url);
		config.set_string(config_level::DEVICE, "staging", "environment", nullptr);
		EXPECT_EQ(get_host_url(config, kind), url);
		EXPECT_FALSE(config.del(config_level::DEVICE, "environment", nullptr));
	}
	const std::string api_line = R"(Overriding host URL config value "api_host": "https://kind.example.test:8001")";
	EXPECT_EQ(test::count_containing(logs, api_line), 1u);

	config.set_string(config_level::RUNTIME, "https://other.example.test:9", "api_host", nullptr);
	EXPECT_EQ(get_host_url(config, HOST_API), "https://other.example.test:9");
	EXPECT_EQ(test::count_containing(logs, R"("api_host": "https://other.example.test:9")"), 1u);

	// Cleared, the environment's host is back.
	EXPECT_FALSE(config.del(config_level::RUNTIME, "api_host", nullptr));
	EXPECT_EQ(get_host_url(config, HOST_API), production_hosts()[HOST_API - 1]);
}

TEST(ServiceHosts, AnOverrideSetAtRunTimeMustBeAnHttpsUrlWithAHostName)
{
	const std::string builtin(production_hosts()[HOST_API - 1]);
	struct override_case {
		const char *value;
		bool with_test_ca;
		bool accepted;
	};
	const override_case cases[] = {
		{"https://api.example.test", false, true},
		{"https://api.example.test:8443", false, true},
		{"http://api.example.test", false, false},
		{"ftp://api.example.test", false, false},
		{"https://", false, false},
		{"https://user:secret@api.example.test", false, false},
		{"https://bad_host!", false, false},
		{"https://127.0.0.1:8443", false, false},
		{"https://localhost:8443", false, false},
		{"https://localhost:8443", true, true},
		{"http://localhost:8443", true, false},
	};
	for (const override_case &c : cases) {
		SCOPED_TRACE(std::string(c.value) + (c.with_test_ca ? " with the test CA" : ""));
		set_extra_trusted_pem(c.with_test_ca ? "-----BEGIN CERTIFICATE-----" : "");
		qarn_config config;
		config.set_string(config_level::RUNTIME, c.value, "api_host", nullptr);
		EXPECT_EQ(get_host_url(config, HOST_API), c.accepted ? std::string(c.value) : builtin);
		EXPECT_EQ(endpoint_override_accepted(config, "proxy_server", c.value), c.accepted);
	}
	set_extra_trusted_pem({});

	// The host program's own start arguments are its operator's choice.
	qarn_config config;
	config.set_string(config_level::ARGUMENT, "http://127.0.0.1:9", "api_host", nullptr);
	EXPECT_EQ(get_host_url(config, HOST_API), "http://127.0.0.1:9");
	config.set_string(config_level::RUNTIME, "http://127.0.0.1:10", "api_host", nullptr);
	EXPECT_EQ(get_host_url(config, HOST_API), builtin);
}

// Plain websockets and a test's trust go to this machine only: an address
// or the names that cannot leave it, never a DNS name that looks like one.
TEST(ServiceHosts, OnlyAnAddressOrLocalhostIsThisMachine)
{
	const std::pair<const char *, bool> hosts[] = {
		{"localhost", true},	     {"127.0.0.1", true},	 {"127.255.0.9", true},
		{"::1", true},		     {"[::1]", true},		 {"127.example.net", false},
		{"127.0.0.1.nip.io", false}, {"evil.localhost", false}, {"127.0.0", false},
		{"128.0.0.1", false},	     {"localhost.example", false}, {"", false},
	};
	for (const auto &[host, loopback] : hosts)
		EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(ServiceHostsDeath, AKindOutsideTheTableIsABrokenInvariant)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	qarn_config config;
	EXPECT_DEATH(get_host_url(config, static_cast<host_t>(14)), "Unknown host kind 14");
	EXPECT_DEATH(get_host_url(config, static_cast<host_t>(0)), "Unknown host kind 0");
}

} // namespace
} // namespace qarn
