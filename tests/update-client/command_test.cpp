#include "command.h"
#include "fixture.h"
#include "mounts.h"

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vorn_test {
namespace {

using vorn::shellRunCommandEx;

class command_test : public client_fixture {};

TEST_F(command_test, failing_program_gives_its_error_output_and_still_its_output)
{
	const auto r = shellRunCommandEx("/bin/sh", "", {"-c", "echo out; echo broken >&2; exit 3"});
	EXPECT_FALSE(r.success);
	EXPECT_EQ(r.output, "out\n");
	EXPECT_EQ(r.error, "broken\n");
	EXPECT_TRUE(logged(">>> command failed: broken"));
	EXPECT_TRUE(logged("Executing: /bin/sh [-c echo out; echo broken >&2; exit 3] ..."));
}

TEST_F(command_test, missing_program_is_reported_with_the_start_error)
{
	// The device build's emulator starts every child, so posix_spawn cannot
	// report the exec error there.
	const char *emulated = std::getenv("VANTREL_UNDER_EMULATION");
	if (emulated != nullptr && *emulated != '\0' && *emulated != '0')
		GTEST_SKIP() << "under emulation: posix_spawn under qemu cannot report an exec error";
	const auto r = shellRunCommandEx(root / "no/such/tool", "", {"a"});
	EXPECT_FALSE(r.success);
	EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
	EXPECT_TRUE(logged("Cannot execute program: " + (root / "no/such/tool") + ", [a]"));
	EXPECT_TRUE(logged(">>> command failed"));
}

TEST_F(command_test, arguments_reach_the_program_unchanged_without_a_shell)
{
	const auto r = shellRunCommandEx("/usr/bin/printf", "", {"%s|", "a b", "$(id)", ";rm -rf /", "*"});
	EXPECT_TRUE(r.success);
	EXPECT_EQ(r.output, "a b|$(id)|;rm -rf /|*|");
}

TEST_F(command_test, extra_environment_entry_comes_after_the_inherited_one)
{
	setenv("VORN_TEST_VALUE", "inherited", 1);
	const auto r = shellRunCommandEx("/usr/bin/env", "VORN_TEST_VALUE=added", {});
	unsetenv("VORN_TEST_VALUE");
	const size_t first = r.output.find("VORN_TEST_VALUE=inherited");
	const size_t second = r.output.find("VORN_TEST_VALUE=added");
	ASSERT_NE(first, std::string::npos);
	ASSERT_NE(second, std::string::npos);
	EXPECT_LT(first, second);
}

TEST_F(command_test, input_is_fed_to_the_program_and_otherwise_empty)
{
	vorn::command_options options;
	options.input = "line one\nline two\n";
	EXPECT_EQ(shellRunCommandEx("/bin/cat", "", {}, options).output, "line one\nline two\n");
	EXPECT_EQ(shellRunCommandEx("/bin/cat", "", {}).output, "");
}

// Gone, or a zombie left for its new parent to reap: no longer running.
bool process_ended(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text;
	if (!std::getline(stat, text))
		return true;
	// The state follows the command name, which ends at the last ')'.
	const size_t name_end = text.rfind(')');
	return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'Z';
}

TEST_F(command_test, a_program_that_hangs_is_killed_with_what_it_started)
{
	vorn::command_options options;
	options.timeout_secs = 1;
	const std::string child_pid = root / "child.pid";
	const auto r =
		shellRunCommandEx("/bin/sh", "", {"-c", "sleep 60 & echo $! > " + child_pid + "; sleep 60"}, options);
	EXPECT_FALSE(r.success);
	EXPECT_TRUE(logged("did not end within 1 s and was killed"));
	std::ifstream in(child_pid);
	pid_t pid = 0;
	ASSERT_TRUE(in >> pid) << "the program did not start its child";
	// The kill went to the whole group before the call returned; the child
	// needs only a moment to end.
	for (int i = 0; i < 200 && !process_ended(pid); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_TRUE(process_ended(pid)) << "a child of the killed program went on";
}

class mount_table_test : public client_fixture {
protected:
	void mounts(const std::string &text) { write_text(root / "proc/mounts", text); }
};

TEST_F(mount_table_test, devices_and_mount_points_match_whole_fields)
{
	mounts("/dev/mmcblk0p10 /mnt/other ext4 rw,relatime 0 0\n"
	       "/dev/sda1 /mnt/shadow-backup vfat rw 0 0\n"
	       "/dev/sdb2 /mnt/with\\040blank ext4 ro 0 0\n");
	EXPECT_TRUE(vorn::isPartitionMounted("/dev/mmcblk0p10"));
	EXPECT_FALSE(vorn::isPartitionMounted("/dev/mmcblk0p1"));
	EXPECT_TRUE(vorn::isPartitionMounted("/mnt/other"));
	EXPECT_FALSE(vorn::isPartitionMounted("/mnt/shadow"));
	EXPECT_TRUE(vorn::isPartitionMounted("/mnt/with blank"));
}

TEST_F(mount_table_test, read_write_means_the_rw_mount_option)
{
	mounts("/dev/a /mnt/shadow-x vfat rw 0 0\n"
	       "/dev/b /mnt/shadow vfat ro,errors=rw-remount 0 0\n"
	       "/dev/c /mnt/rwdir ext4 ro 0 0\n"
	       "/dev/d /mnt/data ext4 noatime,rw 0 0\n");
	EXPECT_FALSE(vorn::isMountPointRW("/mnt/shadow"));
	EXPECT_FALSE(vorn::isMountPointRW("/mnt/rwdir"));
	EXPECT_TRUE(vorn::isMountPointRW("/mnt/data"));
	EXPECT_TRUE(vorn::isMountPointRW("/mnt/shadow-x"));
}

TEST_F(mount_table_test, unreadable_mount_table_answers_no)
{
	std::filesystem::remove(root / "proc/mounts");
	EXPECT_FALSE(vorn::isPartitionMounted("/dev/a"));
	EXPECT_FALSE(vorn::isMountPointRW("/mnt/data"));
	EXPECT_TRUE(logged("cannot open /proc/mounts"));
	EXPECT_TRUE(vorn::unmountPartition("/dev/a"));
}

TEST_F(mount_table_test, mount_of_a_used_mount_point_fails_and_says_so)
{
	root.script("bin/mount", "echo \"mount: $2: already mounted\" >&2; exit 32");
	EXPECT_FALSE(vorn::mountPartition("/dev/x", root / "mnt/point"));
	EXPECT_TRUE(exists(root / "mnt/point"));
	EXPECT_TRUE(logged("cannot mount partition /dev/x on " + (root / "mnt/point")));
}

} // namespace
} // namespace vorn_test
