// The real binary installs signed packages onto image files: in a private
// mount namespace, with real mkfs, mount, tar, dd and the boot environment
// tools. Needs root, mount namespaces and loop devices.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <unistd.h>

namespace vorn_test {
namespace {

namespace fs = std::filesystem;

// Place and size of the boot environment inside the card file. 544 * 1024 is 557056, or 0x88000,
// and the size is 0x20000. SetUp repeats both in fw_env.config, in the dd seek and in the
// mkenvimage size, so they have to change together.
constexpr size_t env_offset = 544 * 1024;
constexpr size_t env_size = 128 * 1024;

// Why this machine cannot run these tests, or empty.
std::string missing_privilege()
{
	if (geteuid() != 0)
		return "not running as root";
	if (run({"unshare", "-m", "true"}).status != 0)
		return "cannot create a mount namespace (unshare -m)";
	if (run({"losetup", "-f"}).status != 0)
		return "no free loop device";
	for (const char *tool : {"/usr/bin/fw_printenv", "/usr/bin/mkenvimage", "/usr/sbin/debugfs", "/usr/sbin/mkfs.ext4"})
		if (!exists(tool))
			return std::string("missing ") + tool;
	return {};
}

class end_to_end : public ::testing::Test {
protected:
	void SetUp() override
	{
		const std::string why = missing_privilege();
		if (!why.empty())
			GTEST_SKIP() << "end-to-end install skipped: " << why;

		root.link_tool("bin/mount", "/bin/mount");
		root.link_tool("bin/umount", "/bin/umount");
		root.link_tool("sbin/mkfs.ext4", "/usr/sbin/mkfs.ext4");
		root.fw_env_tools(root / "etc/fw_env.config");
		write_text(root / "etc/fw_env.config", card + " 0x88000 0x20000\n");
		// truncate gives sparse files that read as zeros, which is what lets all_zero show later
		// that a partition was not written. p2 and p3 are files beside the card, not ranges inside
		// it.
		run_ok({"truncate", "-s", "4M", card});
		for (const char *p : {"p2", "p3"})
			run_ok({"truncate", "-s", "64M", card + p});
		environment("upgrade_available=0\nvorn_root=2\nvorn_recover=0\nbootcount=0\n", files / "start-env.bin");
		// The environment goes to 544 * 1024 bytes, the offset named in the config. Without
		// conv=notrunc dd would cut the 4 MiB card off behind the 128 KiB it writes.
		run_ok({"dd", "if=" + (files / "start-env.bin"), "of=" + card, "seek=544", "bs=1024", "conv=notrunc"});
		root.write_config(R"({"Machine": "omdal-test", "UpdateServers": [")" + (root / "etc/none.list") +
				  R"("], "SdCardDevice": ")" + card + R"(", "WorkSubDir": "work", "SdCardRootKiB": 204800,
				  "SysLogProtocol": "none", "SignPublicKey": ")" + keys().rsa_public + "\"}");

		// The images of the packages.
		const std::string tree = files / "rootfs";
		write_text(tree + "/etc/os-release", "NAME=omdal\nVERSION=omdal-image-20240202\n");
		write_text(tree + "/usr/bin/tool", "#!/bin/sh\necho tool\n", 0755);
		fs::create_symlink("usr/bin", tree + "/bin");
		run_ok({"tar", "-czf", files / "rootfs.tar.gz", "-C", tree, "."});
		write_text(files / "data/greeting.txt", "hello from the data partition\n");
		run_ok({"tar", "-cf", files / "data.tar", "-C", files / "data", "greeting.txt"});
		// The start environment has no image_marker, so reading it back shows that the package's
		// image was written. This image holds 0 and 2 for upgrade_available and vorn_root; the 1
		// and 3 expected after a root file system install must therefore be set later than the
		// image.
		environment("upgrade_available=0\nvorn_root=2\nvorn_recover=0\nimage_marker=from-package\n",
			    files / "env.bin");
	}

	void environment(const std::string &variables, const std::string &image)
	{
		write_text(files / "env.txt", variables);
		run_ok({"mkenvimage", "-s", "0x20000", "-o", image, files / "env.txt"});
	}

	void scripts(const std::string &pre_install)
	{
		write_text(files / "scripts/pre_install.sh", "#!/bin/sh\n" + pre_install + "\n", 0755);
		run_ok({"tar", "-czf", files / "scripts.tar.gz", "-C", files / "scripts", "pre_install.sh"});
	}

	// Runs the client in a mount namespace of its own; what it left mounted
	// is unmounted (and so written out) before the namespace goes.
	run_result install(const package_plan &plan)
	{
		temp_dir dir;
		lay_out_package(dir.path(), plan);
		pack(dir.path(), files / "package.tar");
		// The binary is $0 and its options are $@. rc is saved first because the unmount loop
		// would replace $?. sort -r puts a nested mount point before its parent, which would be
		// busy until then. Private propagation keeps the mounts out of the caller's namespace.
		return run({"unshare", "-m", "--propagation", "private", "sh", "-c",
			    "\"$0\" \"$@\"; rc=$?\n"
			    "grep -o \" $VORN_TEST_ROOT/[^ ]*\" /proc/self/mounts | sort -r | while read m; do umount \"$m\"; done\n"
			    "exit $rc",
			    VORN_TESTROOT_BINARY, "-f", files / "package.tar"},
			   {"VORN_TEST_ROOT=" + root.path()});
	}

	std::string variable(const std::string &name)
	{
		const std::string out = run_ok({"/usr/bin/fw_printenv", "-c", root / "etc/fw_env.config", "-n", name});
		return out.substr(0, out.find('\n'));
	}

	std::string partition_file(const std::string &partition, const std::string &path)
	{
		return run({"debugfs", "-R", "cat " + path, card + partition}).out;
	}

	// Members are initialised in this order: card needs root and the image plans need files, so
	// both directories stay in front.
	test_root root;
	temp_dir files;
	std::string card = root / "dev/mmcblk0";
	image_plan rootfs{"rootfs", "omdal-image-20240202", "rootfs.tar.gz", files / "rootfs.tar.gz", ""};
	image_plan datafs{"datafs", "", "data.tar", files / "data.tar", ""};
	image_plan uboot_env{"u-boot-env", "", "env.bin", files / "env.bin", ""};
	image_plan install_scripts{"scripts", "", "scripts.tar.gz", files / "scripts.tar.gz", ""};
};

TEST_F(end_to_end, packages_land_on_their_image_files)
{
	// images is a function because the script case has to build its archive when its turn comes;
	// check runs after the install against what is left on the image files.
	const struct {
		const char *name;
		std::function<std::vector<image_plan>()> images;
		int code;
		std::function<void()> check;
	} cases[] = {
		{"root file system, data and boot environment",
		 [&] { return std::vector<image_plan>{rootfs, datafs, uboot_env}; }, 0,
		 [&] {
			 EXPECT_EQ(partition_file("p3", "/etc/os-release"), read_text(files / "rootfs/etc/os-release"));
			 EXPECT_EQ(partition_file("p3", "/usr/bin/tool"), read_text(files / "rootfs/usr/bin/tool"));
			 // ext4 keeps a target as short as usr/bin in the inode itself, and debugfs prints
			 // such a link as a fast link.
			 const std::string link = run({"debugfs", "-R", "stat /bin", card + "p3"}).out;
			 EXPECT_NE(link.find("Fast link dest: \"usr/bin\""), std::string::npos) << link;
			 const std::string tool = run({"debugfs", "-R", "stat /usr/bin/tool", card + "p3"}).out;
			 EXPECT_NE(tool.find("Mode:  0755"), std::string::npos) << tool;
			 EXPECT_TRUE(all_zero(card + "p2")) << "the running partition is left alone";
			 EXPECT_EQ(read_text(root / "mnt/data/greeting.txt"), read_text(files / "data/greeting.txt"));
			 EXPECT_EQ(variable("image_marker"), "from-package");
			 EXPECT_EQ(variable("upgrade_available"), "1");
			 EXPECT_EQ(variable("vorn_root"), "3");
		 }},
		{"boot environment and data only: no switch",
		 [&] { return std::vector<image_plan>{uboot_env, datafs}; }, 0,
		 [&] {
			 // All 131072 bytes are compared, so a variable set after the image was written would
			 // show up here.
			 EXPECT_EQ(read_range(card, env_offset, env_size), read_text(files / "env.bin"));
			 EXPECT_TRUE(all_zero(card + "p3"));
		 }},
		{"failing install script",
		 [&] {
			 scripts("exit 1");
			 return std::vector<image_plan>{install_scripts, rootfs, datafs, uboot_env};
		 },
		 21,
		 [&] {
			 EXPECT_EQ(variable("upgrade_available"), "0");
			 EXPECT_EQ(variable("vorn_root"), "2");
			 EXPECT_EQ(read_range(card, env_offset, env_size), read_text(files / "start-env.bin"));
			 EXPECT_TRUE(all_zero(card + "p3"));
			 EXPECT_FALSE(exists(root / "mnt/data/greeting.txt"));
		 }},
	};

	const std::string card_before = read_text(card);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_text(card, card_before);
		for (const char *p : {"p2", "p3"}) {
			// Truncating a used file to the 64M it already has would keep the old data, so it is
			// removed first and comes back as zeros.
			fs::remove(card + p);
			run_ok({"truncate", "-s", "64M", card + p});
		}
		// The greeting of an earlier case would otherwise make the failing script case see a file
		// it did not install.
		fs::remove_all(root / "mnt/data");
		fs::create_directories(root / "mnt/data");

		package_plan plan;
		plan.images = c.images();
		const run_result r = install(plan);
		ASSERT_EQ(r.status, c.code) << r.err;
		c.check();
	}
}

} // namespace
} // namespace vorn_test
