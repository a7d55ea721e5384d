// The real binary's command line and the exit codes of its polling loop.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vorn_test {
namespace {

run_result client(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {VORN_CLIENT_BINARY};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv);
}

TEST(client_command_line, h_prints_the_usage_and_exits_0)
{
	const run_result r = client({"-h"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find(std::string("Usage of ") + VORN_CLIENT_BINARY + ":"), std::string::npos) << r.err;
	const char *lines[] = {
		"  -c string\n    \tVORN firmware update client configuration file (default \"/etc/vorn-update-client.conf\")\n",
		"  -f string\n    \tRun update using the specified firmware update file\n",
		"  -help\n    \tprint help\n",
		"  -s\tRun a single update attempt and exit\n",
		"  -u\tClear upgrade flag and exit\n",
	};
	size_t at = 0;
	for (const char *line : lines) {
		const size_t found = r.err.find(line, at);
		EXPECT_NE(found, std::string::npos) << line;
		at = found == std::string::npos ? at : found;
	}
	EXPECT_EQ(client({"--h"}).status, 0);
}

TEST(client_command_line, flag_errors_and_unusable_configuration_exit_2)
{
	temp_dir dir;
	const struct {
		std::vector<std::string> args;
		std::string message;
	} cases[] = {
		{{"-x"}, "flag provided but not defined: -x"},
		{{"--unknown=1"}, "flag provided but not defined: -unknown"},
		{{"-s=maybe"}, "invalid boolean value \"maybe\" for -s"},
		{{"-c"}, "flag needs an argument: -c"},
		{{"-c", ""}, " -h for help\n"},
		{{"-c="}, " -h for help\n"},
		{{"-c", dir / "absent.conf"}, "Cannot parse configuration file " + (dir / "absent.conf")},
		{{"--c=" + (dir / "absent.conf"), "-help"}, "File error: "},
	};
	for (const auto &c : cases) {
		const run_result r = client(c.args);
		EXPECT_EQ(r.status, 2) << c.args[0];
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
	}
	write_text(dir / "bad.conf", "{\"Machine\": ");
	const run_result r = client({"-c", dir / "bad.conf"});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("Error in configuration file: "), std::string::npos);
}

class client_loop : public ::testing::Test {
protected:
	void SetUp() override
	{
		write_text(root / "dev/sdcard", "");
		write_config("");
	}

	void write_config(const std::string &extra)
	{
		root.write_config(R"({"Machine": "omdal-test", "UpdateServers": [")" + (root / "etc/a.list") + "\", \"" +
				  (root / "etc/b.list") + R"("], "SdCardDevice": ")" + (root / "dev/sdcard") +
				  R"(", "WorkSubDir": "work", "SdCardRootKiB": 204800, "SysLogProtocol": "none")" +
				  extra + "}");
	}

	test_root root;
};

TEST_F(client_loop, lists_without_urls_give_4)
{
	write_text(root / "etc/a.list", "# no server yet\n\n");
	const run_result r = root.client({"-s"});
	EXPECT_EQ(r.status, 4) << r.err;
	EXPECT_NE(r.err.find("System upgrade done, exiting ..."), std::string::npos);
}

TEST_F(client_loop, missing_card_gives_15)
{
	std::filesystem::remove(root / "dev/sdcard");
	EXPECT_EQ(root.client({"-s"}).status, 15);
}

TEST_F(client_loop, another_machine_is_refused_with_1)
{
	write_text(root / "etc/vorn-machine", "other-box\n");
	const run_result r = root.client({"-s"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Running on not target machine (other-box)"), std::string::npos) << r.err;
}

TEST_F(client_loop, clear_upgrade_exits_0_and_empties_the_work_directory)
{
	write_text(root / "tmp/work/leftover", "x");
	EXPECT_EQ(root.client({"-u"}).status, 0);
	EXPECT_FALSE(exists(root / "tmp/work"));
}

TEST_F(client_loop, failing_urls_give_the_code_of_the_last)
{
	write_text(root / "etc/a.list", "\nnot a url\n");
	write_text(root / "etc/b.list", "https://127.0.0.1:1/refused\n");
	const run_result r = root.client({"-s"});
	EXPECT_EQ(r.status, 7) << r.err;
	EXPECT_NE(r.err.find("WARNING: Failed to load client certificates"), std::string::npos);
	EXPECT_NE(r.err.find("cannot download a new update image"), std::string::npos);
}

} // namespace
} // namespace vorn_test

namespace vorn_test {
namespace {

class client_poll : public client_loop {
protected:
	void SetUp() override
	{
		client_loop::SetUp();
		write_text(root / "mnt/shadow/client-certificate.pem", read_text(server.client_pem()));
		write_text(root / "etc/ssl/certs/ca-certificates.crt", read_text(server.ca_file()));
		write_text(root / "usr/bin/vorn-update-notify.sh", "#!/bin/sh\ntouch " + (root / "notified") + "\n", 0755);
		write_text(files / "data/greeting.txt", "hello\n");
		run_ok({"tar", "-cf", files / "data.tar", "-C", files / "data", "greeting.txt"});
		root.write_config(R"({"Machine": "omdal-test", "UpdateServers": [")" + (root / "etc/a.list") +
				  R"("], "SdCardDevice": ")" + (root / "dev/sdcard") +
				  R"(", "WorkSubDir": "work", "SdCardRootKiB": 204800, "SysLogProtocol": "none",
				  "SignPublicKey": ")" + keys().rsa_public + "\"}");
	}

	void serve(const package_plan &plan)
	{
		temp_dir dir;
		lay_out_package(dir.path(), plan);
		pack(dir.path(), files / "pkg.tar");
	}

	temp_dir files;
	https_server server{files.path()};
};

TEST_F(client_poll, entity_tag_is_kept_only_for_an_installed_package)
{
	package_plan plan;
	plan.images = {{"datafs", "", "data.tar", files / "data.tar", std::string(64, 'a')}};
	serve(plan);
	write_text(root / "etc/a.list", server.url("/status/500") + "\n" + server.url("/file/pkg.tar") + "\n");

	// A package that fails its checks is not remembered: fetched again.
	run_result r = root.client({"-s"});
	EXPECT_EQ(r.status, 9) << r.err;
	EXPECT_FALSE(exists(root / "tmp/vorn-update-cache.txt"));

	plan.images[0].sha256.clear();
	serve(plan);
	r = root.client({"-s"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_text(root / "mnt/data/greeting.txt"), "hello\n");
	EXPECT_TRUE(exists(root / "notified"));
	const std::string cache = read_text(root / "tmp/vorn-update-cache.txt");
	EXPECT_EQ(cache.substr(0, cache.find('\n')), server.url("/file/pkg.tar"));

	r = root.client({"-s"});
	EXPECT_EQ(r.status, 7) << r.err;
	const auto requests = server.requests();
	ASSERT_EQ(requests.size(), 6u);
	EXPECT_EQ(requests[3].header("If-None-Match"), "") << "the failed package was fetched again";
	EXPECT_NE(requests[5].header("If-None-Match"), "");
	EXPECT_NE(r.err.find("304 Not Modified"), std::string::npos);
}

TEST_F(client_poll, boot_switch_failure_is_not_a_success)
{
	// The melvok line switches through extlinux; storage tools are stand-ins
	// that succeed, so the root file system lands in the work directory.
	write_text(root / "proc/cmdline", "root=/dev/mmcblk1p2\n");
	root.script("usr/bin/melvok-eeprom-read-partition", "cat " + keys().rsa_public);
	root.script("sbin/mkfs.ext4", "exit 0");
	root.script("bin/mount", "exit 0");
	root.write_config(R"({"Machine": "omdal-test", "UpdateServers": [")" + (root / "etc/a.list") +
			  R"("], "SdCardDevice": ")" + (root / "dev/sdcard") +
			  R"(", "WorkSubDir": "work", "SdCardRootKiB": 204800, "SysLogProtocol": "none",
			  "TargetDevice": "melvok"})");
	run_ok({"tar", "-czf", files / "rootfs.tar.gz", "-C", files / "data", "greeting.txt"});
	package_plan plan;
	plan.images = {{"rootfs", "omdal-image-20240202", "rootfs.tar.gz", files / "rootfs.tar.gz", ""}};
	serve(plan);
	write_text(root / "etc/a.list", server.url("/file/pkg.tar") + "\n");

	run_result r = root.client({"-s"});
	EXPECT_EQ(r.status, 21) << r.err;
	EXPECT_NE(r.err.find("error reading extlinux: "), std::string::npos);
	EXPECT_FALSE(exists(root / "notified"));
	EXPECT_FALSE(exists(root / "tmp/vorn-update-cache.txt"));

	write_text(root / "boot/extlinux.conf", "DEFAULT rootfs_A\n");
	r = root.client({"-s"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_text(root / "boot/extlinux.conf"), "DEFAULT rootfs_B\n");
	EXPECT_TRUE(exists(root / "notified"));
}

TEST_F(client_poll, scripts_only_package_leaves_the_boot_target_alone)
{
	write_text(files / "scripts/post_install.sh", "#!/bin/sh\ntouch " + (root / "script-ran") + "\n", 0755);
	run_ok({"tar", "-czf", files / "scripts.tar.gz", "-C", files / "scripts", "post_install.sh"});
	root.script("sbin/fw_printenv", "touch " + (root / "bootenv-read") + "; exit 1");
	package_plan plan;
	plan.images = {{"scripts", "", "scripts.tar.gz", files / "scripts.tar.gz", ""}};
	serve(plan);
	write_text(root / "etc/a.list", server.url("/file/pkg.tar") + "\n");
	const run_result r = root.client({"-s"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(exists(root / "script-ran"));
	EXPECT_FALSE(exists(root / "notified"));
}

} // namespace
} // namespace vorn_test
