// The development back end's file: what it may change (service hosts on
// this machine, its CA, start settings) and every way a file is refused
// with nothing changed.

#include "qarn/config.h"
#include "qarn/development_backend.h"
#include "qarn/service_hosts.h"
#include "qarn/socket/ssl_context.h"
#include "tests/support/command_output.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"
#include <sys/stat.h>

#include <string>

namespace qarn {
namespace {

using json = nlohmann::json;

class DevelopmentBackend : public ::testing::Test {
protected:
	void SetUp() override
	{
		set_extra_trusted_pem("");
		set_development_connectivity_url("");
		const std::string ca = (dir.path() / "ca.crt").string();
		int status = 0;
		test::command_output("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
				     "-subj /CN=dev -keyout " +
					     (dir.path() / "ca.key").string() + " -out " + ca + " 2>&1",
				     &status);
		ASSERT_EQ(status, 0);
		::chmod(ca.c_str(), 0644);
	}
	void TearDown() override
	{
		set_extra_trusted_pem("");
		set_development_connectivity_url("");
	}

	json good() const
	{
		return {{"hosts", {{"api_host", "https://localhost:4001"}, {"auth_host", "https://127.0.0.1:4002"}}},
			{"ca_file", (dir.path() / "ca.crt").string()},
			{"connectivity_url", "https://localhost:4003"},
			{"settings", {{"webserver", true}, {"webserver_port", 18080}}}};
	}
	std::string write(const std::string &text, mode_t mode = 0600) const
	{
		const std::string path = (dir.path() / "backend.json").string();
		test::write_text(path, text);
		::chmod(path.c_str(), mode);
		return path;
	}

	test::scratch_dir dir;
	qarn_config config;
};

TEST_F(DevelopmentBackend, AGoodFileSetsTheHostsTheSettingsTheCaAndTheConnectivityService)
{
	ASSERT_FALSE(apply_development_backend_file(config, write(good().dump()).c_str()));
	EXPECT_TRUE(has_extra_trusted_pem());
	EXPECT_EQ(config.get_string("api_host", nullptr), "https://localhost:4001");
	EXPECT_TRUE(config.level_has_key(config_level::ARGUMENT, "auth_host"));
	EXPECT_EQ(get_host_url(config, HOST_AUTH), "https://127.0.0.1:4002");
	EXPECT_TRUE(config.get_bool("webserver", nullptr, false));
	EXPECT_EQ(config.get_int("webserver_port", nullptr, 0), 18080);
	EXPECT_EQ(connectivity_service_url(), "https://localhost:4003");
}

TEST_F(DevelopmentBackend, AnyAddressOfTheLoopbackNetworkIsThisMachine)
{
	for (const char *origin : {"https://127.0.0.1:4002", "https://127.255.3.4:4002", "https://localhost:4002"}) {
		json file = good();
		file["hosts"]["auth_host"] = origin;
		EXPECT_FALSE(apply_development_backend_file(config, write(file.dump()).c_str())) << origin;
	}
}

TEST_F(DevelopmentBackend, AFileThatFailsACheckChangesNothing)
{
	const auto with = [&](const char *key, json value) {
		json file = good();
		file[key] = std::move(value);
		return file.dump();
	};
	json elsewhere = good()["hosts"];
	elsewhere["content_host"] = "https://content.example";
	const struct {
		const char *what;
		std::string text;
		mode_t mode;
		ret_code_t code;
	} cases[] = {
		{"not JSON", "{", 0600, FAIL_PARSE_ERROR},
		{"writable by others", good().dump(), 0622, FAIL_ACCESS_DENIED},
		{"hosts no object", with("hosts", json::array()), 0600, FAIL_BAD_DATA},
		{"a host on another machine", with("hosts", elsewhere), 0600, FAIL_ACCESS_DENIED},
		{"plain http", with("hosts", {{"api_host", "http://localhost:1"}}), 0600, FAIL_ACCESS_DENIED},
		{"credentials in the URL", with("hosts", {{"api_host", "https://u:p@localhost:1"}}), 0600,
		 FAIL_ACCESS_DENIED},
		{"no such setting", with("hosts", {{"proxy_host", "https://localhost:1"}}), 0600, FAIL_BAD_DATA},
		{"a setting of the wrong type", with("settings", {{"webserver_port", "high"}}), 0600, FAIL_PARAM},
		{"connectivity elsewhere", with("connectivity_url", "https://connectivity.example"), 0600,
		 FAIL_ACCESS_DENIED},
		// Names that only look like this machine resolve wherever their owner likes.
		{"a name starting with 127.", with("hosts", {{"api_host", "https://127.example.net:1"}}), 0600,
		 FAIL_ACCESS_DENIED},
		{"a name under localhost", with("hosts", {{"api_host", "https://evil.localhost:1"}}), 0600,
		 FAIL_ACCESS_DENIED},
		{"127. without all its parts", with("hosts", {{"api_host", "https://127.1:1"}}), 0600,
		 FAIL_ACCESS_DENIED},
		{"connectivity at a look-alike", with("connectivity_url", "https://127.0.0.1.example:1"), 0600,
		 FAIL_ACCESS_DENIED},
		// A service host under "settings" would skip the check of "hosts".
		{"a service host as a setting", with("settings", {{"api_host", "https://api.example"}}), 0600,
		 FAIL_ACCESS_DENIED},
		{"no CA file", with("ca_file", (dir.path() / "none.crt").string()), 0600, FAIL_NOT_FOUND},
		{"a CA that is no certificate", with("ca_file", (dir.path() / "ca.key").string()), 0600, FAIL_SSL_ERROR},
	};
	for (const auto &c : cases) {
		const ret_t ret = apply_development_backend_file(config, write(c.text, c.mode).c_str());
		ASSERT_TRUE(ret) << c.what;
		EXPECT_EQ(ret->get_code(), c.code) << c.what << ": " << ret_to_string(ret);
		EXPECT_FALSE(has_extra_trusted_pem()) << c.what;
		EXPECT_FALSE(config.level_has_key(config_level::ARGUMENT, "api_host")) << c.what;
		EXPECT_FALSE(config.get_bool("webserver", nullptr, false)) << c.what;
		EXPECT_EQ(connectivity_service_url(), "https://connectivity.production.invalid") << c.what;
	}
}

} // namespace
} // namespace qarn
