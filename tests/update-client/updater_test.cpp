// Updaters and handlers with the storage tools replaced by recording
// stand-ins, the archives real.
#include "exit_codes.h"
#include "fixture.h"
#include "sdcard.h"
#include "updater.h"

#include <filesystem>

namespace vorn_test {
namespace {

namespace fs = std::filesystem;

class updater_test : public client_fixture {
protected:
	void SetUp() override
	{
		client_fixture::SetUp();
		config.Machine = "omdal-test";
		config.WorkSubDir = "work";
		config.SdCardDevice = card;
		config.SdCardRootKiB = 204800;
		config.TargetDevice = "ruvo";
		fs::create_directories(work);
		write_text(card, "");
		// Every storage tool records its call; mount and mkfs succeed.
		for (const char *tool : {"bin/mount", "bin/umount", "sbin/mkfs.ext4", "usr/sbin/mkfs.vfat",
					 "usr/sbin/flash_erase", "usr/sbin/sfdisk", "usr/bin/melvok-eeprom-write-partition"})
			root.script(tool, "echo \"" + std::string(tool) + " $@\" >> " + calls_file);
		write_text(files / "data/greeting.txt", "hello\n");
		run_ok({"tar", "-cf", work + "/data.tar", "-C", files / "data", "greeting.txt"});
	}

	// A scripts archive in the work directory holding the given scripts.
	void scripts_archive(const std::string &name, const std::map<std::string, std::string> &scripts)
	{
		temp_dir dir;
		std::vector<std::string> argv = {"tar", "-czf", work + "/" + name, "-C", dir.path()};
		for (const auto &[script, body] : scripts) {
			write_text(dir / script, "#!/bin/sh\n" + body + "\n", 0755);
			argv.push_back(script);
		}
		run_ok(argv);
	}

	std::string calls() const { return exists(calls_file) ? read_text(calls_file) : ""; }

	int run_user(const std::vector<vorn::Image> &images)
	{
		vorn::Header header;
		header.Version = "1";
		header.Images = images;
		return vorn::updateSystem(config, header);
	}

	vorn::Config config;
	temp_dir files;
	std::string work = root / "tmp/work";
	std::string card = root / "dev/mmcblk0";
	std::string calls_file = root / "calls";
	std::string trail = root / "trail";
	vorn::Image data{"datafs", "", "data.tar", ""};
	vorn::Image scripts{"scripts", "", "scripts.tgz", ""};
};

TEST_F(updater_test, scripts_run_around_the_images_only_from_the_signed_archive)
{
	write_text(work + "/pre_install.sh", "#!/bin/sh\necho outer >> " + trail + "\n", 0755);
	fs::create_directories(work + "/scripts");
	write_text(work + "/scripts/post_install.sh", "#!/bin/sh\necho outer >> " + trail + "\n", 0755);
	const std::string greeting = root / "mnt/data/greeting.txt";
	scripts_archive("scripts.tgz", {{"pre_install.sh", "[ -e " + greeting + " ] && echo late >> " + trail +
							  " || echo pre >> " + trail},
				       {"post_install.sh", "[ -e " + greeting + " ] && echo post >> " + trail}});
	EXPECT_EQ(run_user({data, scripts}), vorn::EXIT_OK) << all_lines();
	EXPECT_EQ(read_text(trail), "pre\npost\n");
	EXPECT_EQ(read_text(greeting), "hello\n");
}

TEST_F(updater_test, without_a_scripts_image_no_script_runs)
{
	write_text(work + "/pre_install.sh", "#!/bin/sh\necho outer >> " + trail + "\n", 0755);
	write_text(work + "/post_install.sh", "#!/bin/sh\necho outer >> " + trail + "\n", 0755);
	EXPECT_EQ(run_user({data}), vorn::EXIT_OK);
	EXPECT_FALSE(exists(trail));
}

TEST_F(updater_test, failing_scripts_end_the_install_with_21)
{
	scripts_archive("scripts.tgz", {{"pre_install.sh", "exit 1"}});
	EXPECT_EQ(run_user({scripts, data}), vorn::EXIT_INSTALL);
	EXPECT_TRUE(logged("Pre install script failed!"));
	EXPECT_FALSE(exists(root / "mnt/data/greeting.txt")) << "no image is handled after a failed pre-install script";

	scripts_archive("scripts.tgz", {{"post_install.sh", "exit 3"}});
	EXPECT_EQ(run_user({scripts, data}), vorn::EXIT_INSTALL);
	EXPECT_TRUE(logged("Post install script failed!"));

	write_text(work + "/scripts.tgz", "not an archive");
	EXPECT_EQ(run_user({scripts}), vorn::EXIT_INSTALL);
	EXPECT_TRUE(logged("Cannot extract install scripts"));
}

TEST_F(updater_test, only_the_first_scripts_archive_counts_and_unknown_targets_are_skipped)
{
	scripts_archive("scripts.tgz", {{"pre_install.sh", "echo first >> " + trail}});
	scripts_archive("second.tgz", {{"pre_install.sh", "echo second >> " + trail}});
	EXPECT_EQ(run_user({scripts, {"rescue-link", "", "link.bin", ""}, {"scripts", "", "second.tgz", ""}}),
		  vorn::EXIT_OK);
	EXPECT_EQ(read_text(trail), "first\n");
	EXPECT_TRUE(logged("Don't know how to handle target rescue-link, ignored"));
}

TEST_F(updater_test, user_system_writes_the_partition_it_does_not_run_from)
{
	run_ok({"tar", "-czf", work + "/rootfs.tgz", "-C", files / "data", "greeting.txt"});
	write_text(root / "proc/mounts", "/dev/root / ext4 rw 0 0\n" + card + "p3 " + work + "/rootfs ext4 rw 0 0\n");
	EXPECT_EQ(run_user({{"rootfs", "v-2", "rootfs.tgz", ""}}), vorn::EXIT_OK) << all_lines();
	EXPECT_TRUE(logged("root is on primary partition, upgrading secondary ..."));
	EXPECT_NE(calls().find("sbin/mkfs.ext4 -F -i 4096 " + card + "p3\n"), std::string::npos) << calls();
	EXPECT_NE(calls().find("bin/mount " + card + "p3 " + work + "/rootfs\n"), std::string::npos) << calls();
	EXPECT_NE(calls().find("bin/umount " + card + "p3\n"), std::string::npos) << calls();
	EXPECT_EQ(calls().find("p2"), std::string::npos) << calls();
	EXPECT_EQ(read_text(work + "/rootfs/greeting.txt"), "hello\n");

	fs::remove(calls_file);
	write_text(root / "proc/cmdline", "root=/dev/mmcblk0p3\n");
	EXPECT_EQ(run_user({{"rootfs", "v-2", "rootfs.tgz", ""}}), vorn::EXIT_OK);
	EXPECT_NE(calls().find("sbin/mkfs.ext4 -F -i 4096 " + card + "p2\n"), std::string::npos) << calls();
}

TEST_F(updater_test, unknown_running_partition_formats_nothing)
{
	run_ok({"tar", "-czf", work + "/rootfs.tgz", "-C", files / "data", "greeting.txt"});
	write_text(root / "proc/cmdline", "root=/dev/nfs\n");
	write_text(work + "/u-boot.bin", "boot");
	EXPECT_EQ(run_user({{"rootfs", "v-2", "rootfs.tgz", ""}, {"u-boot", "", "u-boot.bin", ""}}), vorn::EXIT_INSTALL);
	EXPECT_TRUE(logged("Failed to handle target rootfs"));
	EXPECT_EQ(calls().find("mkfs"), std::string::npos) << calls();
	EXPECT_EQ(calls().find("flash_erase"), std::string::npos) << "the image after a failed one is not touched";
}

TEST_F(updater_test, simulation_writes_no_device)
{
	config.Machine = "user-simulation";
	vorn::simulation = vorn::SIMULATION_USER;
	fs::current_path(root.path());
	fs::create_directories("tmp/work");
	run_ok({"tar", "-czf", "tmp/work/rootfs.tgz", "-C", files / "data", "greeting.txt"});
	run_ok({"tar", "-cf", "tmp/work/data.tar", "-C", files / "data", "greeting.txt"});
	write_text("tmp/work/u-boot.bin", "boot");
	EXPECT_EQ(run_user({{"rootfs", "v-2", "rootfs.tgz", ""}, data, {"u-boot", "", "u-boot.bin", ""}}), vorn::EXIT_OK)
		<< all_lines();
	EXPECT_TRUE(logged("Target u-boot ignored from simulation"));
	EXPECT_EQ(calls(), "") << "no mount, format or flash tool runs";
	EXPECT_EQ(read_text("tmp/work/rootfs/greeting.txt"), "hello\n");
	EXPECT_EQ(read_text("tmp/work/datafs/greeting.txt"), "hello\n");
	EXPECT_FALSE(exists(root / "mnt/data/greeting.txt"));

	// The rescue simulation prepares no card either.
	config.Machine = "rescue-simulation";
	vorn::simulation = vorn::SIMULATION_RESCUE;
	EXPECT_EQ(run_user({{"rootfs", "v-2", "rootfs.tgz", ""}}), vorn::EXIT_OK) << all_lines();
	EXPECT_EQ(calls(), "");
	EXPECT_EQ(read_text("tmp/work/rootfsb/greeting.txt"), "hello\n");
	fs::current_path("/");
}

TEST_F(updater_test, shadow_partition_that_does_not_mount_is_not_formatted)
{
	run_ok({"tar", "-cf", work + "/shadow.tar", "-C", files / "data", "greeting.txt"});
	root.script("bin/mount", "echo \"bin/mount $@\" >> " + calls_file + "; exit 32");
	EXPECT_EQ(run_user({{"shadow-parameters", "", "shadow.tar", ""}}), vorn::EXIT_INSTALL);
	EXPECT_TRUE(logged("cannot mount shadow parameters partition /dev/mtdblock2"));
	EXPECT_EQ(calls().find("mkfs.vfat"), std::string::npos) << calls();
	EXPECT_FALSE(exists(root / "mnt/shadow/greeting.txt"));

	// Mounted read-write: the parameters are unpacked onto it.
	write_text(root / "proc/mounts",
		   (root / "dev/mtdblock2") + " " + (root / "mnt/shadow") + " vfat rw,relatime 0 0\n");
	EXPECT_EQ(run_user({{"shadow-parameters", "", "shadow.tar", ""}}), vorn::EXIT_OK);
	EXPECT_EQ(read_text(root / "mnt/shadow/greeting.txt"), "hello\n");
}

TEST_F(updater_test, failed_rescue_link_write_fails_the_install)
{
	config.TargetDevice = "melvok";
	write_text(root / "proc/cmdline", "root=/dev/mmcblk1p2\n");
	write_text(work + "/link.bin", "link");
	root.script("usr/bin/melvok-eeprom-write-partition", "echo \"$@\" >> " + calls_file + "; exit 1");
	EXPECT_EQ(run_user({{"rescue-link", "", "link.bin", ""}, data}), vorn::EXIT_INSTALL);
	EXPECT_TRUE(logged("Error writing rescue link to the EEPROM"));
	EXPECT_NE(calls().find("-f ima " + work + "/link.bin"), std::string::npos);
	EXPECT_FALSE(logged("Don't know how to handle target datafs, ignored")) << "the install stopped at the link";
}

TEST_F(updater_test, rescue_card_preparation_maps_failures_to_codes)
{
	write_text(root / "proc/cmdline", "root=/dev/ram0\n");
	write_text(card + "p1", "");
	write_text(card + "p10", "");
	write_text(root / "proc/mounts", card + "p10 /mnt/x ext4 rw 0 0\n");
	root.script("usr/sbin/sfdisk", "exit 1");
	EXPECT_EQ(run_user({data}), vorn::EXIT_PARTITION);
	EXPECT_EQ(calls(), "bin/umount " + card + "p10\n" + "bin/umount " + card + "p10\n")
		<< "only the mounted partition, before and after";

	fs::remove(root / "proc/mounts");
	EXPECT_EQ(run_user({data}), vorn::EXIT_UNMOUNT);
}

} // namespace
} // namespace vorn_test
