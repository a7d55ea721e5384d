// The A/B switch through a file-backed U-Boot environment read and written by
// Debian's fw_printenv and fw_setenv, and the extlinux DEFAULT line.
#include "bootenv.h"
#include "extlinux.h"
#include "fixture.h"

#include <filesystem>

namespace vorn_test {
namespace {

namespace fs = std::filesystem;

constexpr const char *env_offset_text = "0x88000"; // 544 KiB
constexpr const char *env_size_text = "0x20000";   // 128 KiB

class bootenv_test : public client_fixture {
protected:
	void SetUp() override
	{
		client_fixture::SetUp();
		if (!exists("/usr/bin/fw_printenv") || !exists("/usr/bin/mkenvimage"))
			GTEST_SKIP() << "needs fw_printenv/fw_setenv (libubootenv-tool) and mkenvimage (u-boot-tools)";
		run_ok({"truncate", "-s", "4M", card});
		write_text(config, card + " " + env_offset_text + " " + env_size_text + "\n");
		write_environment("upgrade_available=0\nbootcount=3\nvorn_root=2\nvorn_recover=1\nbootdelay=1\n");
		root.fw_env_tools(config);
	}

	void write_environment(const std::string &variables)
	{
		write_text(files / "env.txt", variables);
		run_ok({"mkenvimage", "-s", env_size_text, "-o", files / "env.bin", files / "env.txt"});
		run_ok({"dd", "if=" + (files / "env.bin"), "of=" + card, "seek=544", "bs=1024", "conv=notrunc"});
	}

	// Read back with the tool itself, never trusting an exit code alone.
	std::string variable(const std::string &name)
	{
		const std::string out = run_ok({"/usr/bin/fw_printenv", "-c", config, "-n", name});
		return out.substr(0, out.find('\n'));
	}

	void running_from(const std::string &partition)
	{
		write_text(root / "proc/cmdline", "root=/dev/mmcblk0p" + partition + " rw\n");
	}

	temp_dir files;
	std::string card = root / "dev/sdcard";
	std::string config = root / "etc/fw_env.config";
};

TEST_F(bootenv_test, installs_alternate_between_the_root_partitions)
{
	running_from("3");
	EXPECT_TRUE(vorn::bootenvSetUpgrade());
	EXPECT_EQ(variable("upgrade_available"), "1");
	EXPECT_EQ(variable("vorn_recover"), "0");
	EXPECT_EQ(variable("vorn_root"), "2") << "running from B, the install went to A";
	EXPECT_EQ(variable("bootdelay"), "1");

	// A second install before the reboot finds the upgrade pending.
	EXPECT_TRUE(vorn::bootenvSetUpgrade());
	EXPECT_TRUE(logged("boot enviroment set upgrade done"));

	// Booted into A: the next poll confirms it, the next install goes to B.
	running_from("2");
	EXPECT_TRUE(vorn::bootenvClearUpgrade());
	EXPECT_EQ(variable("upgrade_available"), "0");
	EXPECT_EQ(variable("bootcount"), "0");
	EXPECT_EQ(variable("vorn_root"), "2");
	EXPECT_TRUE(vorn::bootenvSetUpgrade());
	EXPECT_EQ(variable("vorn_root"), "3");
	EXPECT_EQ(vorn::bootenvGet("vorn_root"), "3");
}

TEST_F(bootenv_test, rescue_clear_touches_only_the_upgrade_flags)
{
	write_environment("upgrade_available=1\nbootcount=2\nvorn_root=3\nvorn_recover=1\n");
	write_text(root / "proc/cmdline", "root=/dev/ram0\n");
	EXPECT_TRUE(vorn::bootenvClearUpgrade());
	EXPECT_EQ(variable("upgrade_available"), "0");
	EXPECT_EQ(variable("bootcount"), "0");
	EXPECT_EQ(variable("vorn_root"), "3");
	EXPECT_EQ(variable("vorn_recover"), "1");
}

TEST_F(bootenv_test, a_tool_that_ignores_the_script_is_a_failed_switch)
{
	running_from("2");
	root.script("sbin/fw_setenv", "exec /usr/bin/fw_setenv -c " + config + " \"$@\"");
	EXPECT_FALSE(vorn::bootenvSetUpgrade());
	EXPECT_EQ(variable("upgrade_available"), "0");
	EXPECT_TRUE(logged("reads back as"));
}

TEST_F(bootenv_test, unreadable_environment_fails_the_user_switch_only)
{
	root.script("sbin/fw_printenv", "echo '## Error: \"upgrade_available\" not defined' >&2; exit 1");
	running_from("2");
	EXPECT_FALSE(vorn::bootenvSetUpgrade());
	EXPECT_TRUE(vorn::bootenvClearUpgrade());
	write_text(root / "proc/cmdline", "root=/dev/ram0\n");
	EXPECT_TRUE(vorn::bootenvSetUpgrade());
}

TEST_F(bootenv_test, environment_image_lands_at_544_kib_and_the_rest_stays)
{
	run_ok({"dd", "if=/dev/urandom", "of=" + (files / "noise"), "bs=1024", "count=4096"});
	run_ok({"cp", files / "noise", card});
	write_text(files / "small.bin", std::string(1000, 'E'));
	EXPECT_TRUE(vorn::bootenvCopyImage(card, files / "small.bin"));
	const std::string after = read_text(card), before = read_text(files / "noise");
	ASSERT_EQ(after.size(), before.size());
	EXPECT_EQ(after.substr(0, 557056), before.substr(0, 557056));
	EXPECT_EQ(after.substr(557056, 1000), std::string(1000, 'E'));
	EXPECT_EQ(after.substr(558056), before.substr(558056));
}

TEST_F(bootenv_test, simulation_leaves_the_environment_alone)
{
	vorn::simulation = vorn::SIMULATION_USER;
	root.script("sbin/fw_setenv", "touch " + (root / "ran") + "; exit 1");
	root.script("sbin/fw_printenv", "touch " + (root / "ran") + "; exit 1");
	EXPECT_TRUE(vorn::bootenvSetUpgrade());
	EXPECT_TRUE(vorn::bootenvClearUpgrade());
	EXPECT_TRUE(vorn::bootenvCopyImage(card, files / "env.bin"));
	EXPECT_EQ(vorn::bootenvGet("vorn_root"), "");
	EXPECT_FALSE(exists(root / "ran"));
}

class extlinux_test : public client_fixture {
protected:
	std::string conf = root / "boot/extlinux.conf";
	void running_from(const std::string &partition)
	{
		write_text(root / "proc/cmdline", "root=/dev/mmcblk1p" + partition + "\n");
	}
};

TEST_F(extlinux_test, default_flips_between_the_two_root_file_systems)
{
	const std::string text = "TIMEOUT 10\nDEFAULT rootfs_A\nLABEL rootfs_A\n  APPEND root=/dev/mmcblk1p2\n"
				 "LABEL rootfs_B\n  APPEND root=/dev/mmcblk1p3\n";
	write_text(conf, text);
	running_from("2");
	EXPECT_TRUE(vorn::extlinuxChangeBootPartition());
	EXPECT_NE(read_text(conf).find("DEFAULT rootfs_B\n"), std::string::npos);
	EXPECT_TRUE(vorn::extlinuxChangeBootPartition()) << "already pointing at B";
	EXPECT_NE(read_text(conf).find("DEFAULT rootfs_B\n"), std::string::npos);

	running_from("3");
	EXPECT_TRUE(vorn::extlinuxChangeBootPartition());
	EXPECT_EQ(read_text(conf), text);
	EXPECT_FALSE(exists(conf + ".new"));
}

TEST_F(extlinux_test, only_the_first_default_line_changes)
{
	write_text(conf, "DEFAULT rootfs_A\nDEFAULT rootfs_A\n");
	running_from("2");
	EXPECT_TRUE(vorn::extlinuxChangeBootPartition());
	EXPECT_EQ(read_text(conf), "DEFAULT rootfs_B\nDEFAULT rootfs_A\n");
}

TEST_F(extlinux_test, unknown_partition_or_missing_line_is_a_failure)
{
	write_text(conf, "DEFAULT rootfs_A\n");
	write_text(root / "proc/cmdline", "root=/dev/ram\n");
	EXPECT_FALSE(vorn::extlinuxChangeBootPartition());
	EXPECT_TRUE(logged("unknown root partition N/A"));
	EXPECT_EQ(read_text(conf), "DEFAULT rootfs_A\n");

	write_text(conf, "DEFAULT recovery\n");
	running_from("2");
	EXPECT_FALSE(vorn::extlinuxChangeBootPartition());
	EXPECT_EQ(read_text(conf), "DEFAULT recovery\n");

	fs::remove(conf);
	EXPECT_FALSE(vorn::extlinuxChangeBootPartition());
	EXPECT_TRUE(logged("error reading extlinux: "));
}

TEST_F(extlinux_test, fresh_configuration_is_never_written_to_the_running_disk)
{
	vorn::Config config;
	config.SdCardDevice = "/dev/mmcblk1";
	config.WorkSubDir = "work";
	running_from("2");
	root.script("bin/mount", "touch " + (root / "mounted"));
	EXPECT_FALSE(vorn::extlinuxCreate(config));
	EXPECT_TRUE(logged("cannot create extlinux file of running image"));
	EXPECT_FALSE(exists(root / "mounted"));
}

TEST_F(extlinux_test, fresh_configuration_goes_onto_the_new_boot_partition)
{
	vorn::Config config;
	config.SdCardDevice = "/dev/mmcblk1";
	config.WorkSubDir = "work";
	write_text(root / "proc/cmdline", "root=/dev/mmcblk0p2\n");
	write_text(root / "etc/extlinux.conf.emmc", "DEFAULT rootfs_A\n");
	root.script("bin/mount", "echo \"$@\" >> " + (root / "mount-calls"));
	root.script("bin/umount", "echo \"$@\" >> " + (root / "umount-calls"));
	EXPECT_TRUE(vorn::extlinuxCreate(config));
	EXPECT_EQ(read_text(root / "mount-calls"), "/dev/mmcblk1p1 " + (root / "tmp/work/boot") + "\n");
	EXPECT_EQ(read_text(root / "tmp/work/boot/extlinux.conf"), "DEFAULT rootfs_A\n");
}

} // namespace
} // namespace vorn_test
