#include "config.h"
#include "fixture.h"

#include <cstdio>

namespace vorn_test {
namespace {

class config_test : public client_fixture {
protected:
	// Loads the text as a configuration file; stderr holds what was printed.
	std::optional<vorn::Config> load(const std::string &text)
	{
		const std::string path = root / "test.conf";
		write_text(path, text);
		::testing::internal::CaptureStderr();
		std::optional<vorn::Config> config = vorn::NewConfig(path);
		stderr_text = ::testing::internal::GetCapturedStderr();
		return config;
	}

	static std::string with(const std::string &members)
	{
		return R"({"Machine": "omdal-test", "UpdateServers": ["/x"], "SdCardDevice": "/dev/mmcblk0",
			   "WorkSubDir": "work", "SdCardRootKiB": 204800)" +
			(members.empty() ? "" : ", " + members) + "}";
	}

	std::string stderr_text;
};

TEST_F(config_test, keys_match_whatever_their_case_and_unknown_keys_are_ignored)
{
	const auto config = load(R"({"machine": "m", "UPDATESERVERS": ["/a", "/b"], "sdcarddevice": "/dev/sda",
		"workSubDir": "w", "SdCardRootKiB": 102401, "Unknown": [1, 2], "pollingperiod": 30,
		"LedControlMode": "none", "TargetDevice": "MELVOK", "CheckImageDate": true})");
	ASSERT_TRUE(config) << stderr_text;
	EXPECT_EQ(config->Machine, "m");
	EXPECT_EQ(config->UpdateServers, (std::vector<std::string>{"/a", "/b"}));
	EXPECT_EQ(config->PollingPeriod, 30);
	EXPECT_EQ(config->LedControlMode, "NONE");
	EXPECT_EQ(config->TargetDevice, "melvok");
	EXPECT_TRUE(config->CheckImageDate);
	EXPECT_FALSE(config->CheckImageName);
}

TEST_F(config_test, absent_target_device_is_ruvo_and_syslog_protocol_keeps_its_case)
{
	const auto config = load(with(R"("SysLogProtocol": "None")"));
	ASSERT_TRUE(config);
	EXPECT_EQ(config->TargetDevice, "ruvo");
	EXPECT_EQ(config->SysLogProtocol, "None");
	EXPECT_TRUE(logged("Logging to syslog None:"));
	EXPECT_TRUE(logged("Target machine: omdal-test, sdCard: /dev/mmcblk0, workSubDir: work, pollingPeriod: 0"));
}

TEST_F(config_test, refusals_print_their_reason)
{
	const struct {
		std::string text;
		std::string message;
	} cases[] = {
		{"{not json", "Error in configuration file: "},
		{with(R"("PollingPeriod": 30.5)"), "Error in configuration file: "},
		{with(R"("PollingPeriod": 4294967296)"), "Error in configuration file: "},
		// Read once as -1, which polled the server without a pause.
		{with(R"("PollingPeriod": 18446744073709551615)"), "Error in configuration file: "},
		{with(R"("PollingPeriod": 2147483648)"), "Error in configuration file: "},
		{with(R"("PollingPeriod": -2147483649)"), "Error in configuration file: "},
		{with(R"("Machine": 5)"), "Error in configuration file: "},
		{with(R"("UpdateServers": "/x")"), "Error in configuration file: "},
		{"[1, 2]", "Error in configuration file: "},
		{with(R"("Extra": )" + std::string(100000, '[') + std::string(100000, ']')), "Error in configuration file: "},
		{with(R"("Machine": "")"), "no Machine in configuration file\n"},
		{with(R"("UpdateServers": [])"), "no UpdateServers in configuration file\n"},
		{with(R"("SdCardDevice": "")"), "no SdCardDevice in configuration file\n"},
		{with(R"("WorkSubDir": "")"), "no WorkSubDir in configuration file\n"},
		{with(R"("SdCardRootKiB": 102400)"), "invalid SdCardRootKiB in configuration file, must be > 102400 KiB\n"},
		{"null", "no Machine in configuration file\n"},
	};
	for (const auto &c : cases) {
		EXPECT_FALSE(load(c.text)) << c.text.substr(0, 120);
		EXPECT_NE(stderr_text.find(c.message), std::string::npos)
			<< c.text.substr(0, 120) << " printed " << stderr_text.substr(0, 400);
	}
}

TEST_F(config_test, missing_file_is_a_file_error)
{
	::testing::internal::CaptureStderr();
	EXPECT_FALSE(vorn::NewConfig(root / "absent.conf"));
	EXPECT_NE(::testing::internal::GetCapturedStderr().find("File error: "), std::string::npos);
}

TEST_F(config_test, update_urls_come_from_every_readable_list_in_order)
{
	write_text(root / "a.list", "https://a/1\r\n\n# comment\n   \nhttps://a/2");
	write_text(root / "b.list", "  # indented comment\nhttps://b/1\n");
	vorn::Config config;
	config.UpdateServers = {root / "a.list", root / "missing.list", root / "b.list"};
	EXPECT_EQ(config.GetUpdateUrls(), (std::vector<std::string>{"https://a/1", "https://a/2", "https://b/1"}));
	EXPECT_TRUE(logged("Added update URL https://a/2"));
	EXPECT_TRUE(logged("missing.list"));
}

TEST_F(config_test, an_over_long_line_ends_its_list_and_keeps_what_came_before)
{
	write_text(root / "long.list", "https://first\n" + std::string(70000, 'x') + "\nhttps://after\n");
	vorn::Config config;
	config.UpdateServers = {root / "long.list"};
	EXPECT_EQ(config.GetUpdateUrls(), std::vector<std::string>{"https://first"});
	EXPECT_TRUE(logged("Cannot parse file: \"" + (root / "long.list") + "\""));
}

} // namespace
} // namespace vorn_test
