#include "fixture.h"
#include "system_info.h"

#include <filesystem>

namespace vorn_test {
namespace {

class system_info_test : public client_fixture {
protected:
	void cmdline(const std::string &text) { write_text(root / "proc/cmdline", text); }
	vorn::Config config()
	{
		vorn::Config c;
		c.Machine = "omdal-test";
		c.WorkSubDir = "work";
		c.SysLogProtocol = "none";
		c.TargetDevice = "ruvo";
		return c;
	}
};

TEST_F(system_info_test, boot_arguments_and_root_partition)
{
	cmdline("console=ttyS0 ethaddr=aa:bb root=/dev/mmcblk0p3\n");
	EXPECT_EQ(vorn::systemGetEthernetMAC(), "aa:bb");
	EXPECT_EQ(vorn::systemGetRoot(), "/dev/mmcblk0p3");
	EXPECT_EQ(vorn::systemGetRootPartition(), "3");
	EXPECT_EQ(vorn::systemGetSerialNo(), "N/A");

	cmdline("root=/dev/ram rw");
	EXPECT_EQ(vorn::systemGetRootPartition(), "N/A");
	cmdline("root= quiet");
	EXPECT_EQ(vorn::systemGetRootPartition(), "N/A");
	std::filesystem::remove(root / "proc/cmdline");
	EXPECT_EQ(vorn::systemGetRoot(), "N/A");
	EXPECT_FALSE(vorn::systemIsRescue());
}

TEST_F(system_info_test, machine_falls_back_to_host_name_and_version_to_na)
{
	EXPECT_EQ(vorn::systemGetMachine(), "omdal-test");
	std::filesystem::remove(root / "etc/vorn-machine");
	write_text(root / "etc/hostname", "shop-box\n");
	EXPECT_EQ(vorn::systemGetMachine(), "shop-box");
	std::filesystem::remove(root / "etc/vorn-version");
	EXPECT_EQ(vorn::systemGetRootVersion(), "N/A");
}

TEST_F(system_info_test, rescue_mode_and_work_directory)
{
	const vorn::Config c = config();
	EXPECT_EQ(vorn::systemGetWorkDir(c), root / "tmp/work");
	write_text(root / "proc/mounts", "/dev/mmcblk0p4 " + (root / "mnt/data") + " ext4 rw 0 0\n");
	EXPECT_EQ(vorn::systemGetWorkDir(c), root / "mnt/data/tmp/work");

	cmdline("root=/dev/ram0 quiet\n");
	EXPECT_TRUE(vorn::systemIsRescue());
	EXPECT_EQ(vorn::systemGetWorkDir(c), root / "tmp/work");

	vorn::simulation = vorn::SIMULATION_USER;
	EXPECT_FALSE(vorn::systemIsRescue());
	EXPECT_EQ(vorn::systemGetWorkDir(c), "./tmp/work");

	vorn::simulation = vorn::SIMULATION_NONE;
	vorn::targetDevice = "melvok";
	cmdline("root=/dev/mmcblk0p2\n");
	EXPECT_TRUE(vorn::systemIsRescue());
	EXPECT_EQ(vorn::systemGetWorkDir(c), root / "tmp/work");
	cmdline("root=/dev/mmcblk1p2\n");
	EXPECT_FALSE(vorn::systemIsRescue());
}

TEST_F(system_info_test, init_checks_the_machine_and_remounts_in_rescue_mode)
{
	vorn::Config c = config();
	EXPECT_TRUE(vorn::systemInit(c));
	EXPECT_TRUE(logged("Client is running in upgrade mode"));

	c.Machine = "another";
	EXPECT_FALSE(vorn::systemInit(c));
	EXPECT_TRUE(logged("Running on not target machine (omdal-test)"));

	c.Machine = "user-simulation";
	EXPECT_TRUE(vorn::systemInit(c));
	EXPECT_EQ(vorn::simulation, vorn::SIMULATION_USER);
	vorn::simulation = vorn::SIMULATION_NONE;

	c.Machine = "omdal-test";
	cmdline("root=/dev/ram\n");
	root.script("bin/mount", "echo \"$@\" > " + (root / "mount-args"));
	EXPECT_TRUE(vorn::systemInit(c));
	EXPECT_EQ(read_text(root / "mount-args"), "-o remount,size=190M,noatime " + (root / "var/volatile") + "\n");
	root.script("bin/mount", "exit 1");
	EXPECT_FALSE(vorn::systemInit(c));
	EXPECT_TRUE(logged("Cannot remount tmp file system"));
}

TEST_F(system_info_test, free_space_must_exceed_the_request)
{
	write_text(root / "proc/mounts", "/dev/sdx " + (root / "mnt/data") + " ext4 ro 0 0\n");
	EXPECT_FALSE(vorn::systemCheckSDCardSpace(1));
	EXPECT_TRUE(logged("SD card data partition is read-only"));

	write_text(root / "proc/mounts", "/dev/sdx " + (root / "mnt/data") + " ext4 rw 0 0\n");
	EXPECT_TRUE(vorn::systemCheckSDCardSpace(1));
	EXPECT_FALSE(vorn::systemCheckSDCardSpace(int64_t(1) << 60));
	EXPECT_TRUE(logged("Not enough space on the SD card"));
}

TEST_F(system_info_test, device_information_from_the_tool_or_the_factory_file)
{
	auto info = vorn::deviceInfoParse();
	ASSERT_TRUE(info);
	EXPECT_EQ(info->IMAGE.Name, "omdal-image");
	EXPECT_TRUE(logged("command error - vorn-spi-get-info"));

	root.script("usr/bin/vorn-spi-get-info",
		    R"(echo '{"hw_device": {"Product_Name": "Omdal"}, "IMAGE": {"name": "from-tool"}}')");
	info = vorn::deviceInfoParse();
	ASSERT_TRUE(info);
	EXPECT_EQ(info->IMAGE.Name, "from-tool");
	EXPECT_EQ(info->HW_DEVICE.Product_Name, "Omdal");

	root.script("usr/bin/vorn-spi-get-info", "echo '{\"IMAGE\": 5}'");
	EXPECT_FALSE(vorn::deviceInfoParse());
	EXPECT_TRUE(logged("Cannot parse device info"));
	root.script("usr/bin/vorn-spi-get-info", "echo null");
	EXPECT_FALSE(vorn::deviceInfoParse());

	root.script("usr/bin/vorn-spi-get-info", "exit 1");
	std::filesystem::remove(root / "tmp/factory_info/factory_info_json");
	EXPECT_FALSE(vorn::deviceInfoParse());
	EXPECT_TRUE(logged("giving up after trying vorn-spi-get-info and factory_info partition"));
}

} // namespace
} // namespace vorn_test
