// Partition tables written onto sparse image files, read back with sfdisk
// and parted, and the flash copy onto a regular file standing in for the
// MTD device.
#include "fixture.h"
#include "flash.h"
#include "melvok_disk.h"
#include "sdcard.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>

namespace vorn_test {
namespace {

namespace fs = std::filesystem;

class disk_layout_test : public client_fixture {
protected:
	void SetUp() override
	{
		client_fixture::SetUp();
		for (const char *tool : {"/usr/sbin/sfdisk", "/usr/sbin/parted"})
			if (!exists(tool))
				GTEST_SKIP() << "needs " << tool << " (fdisk, parted)";
		root.link_tool("usr/sbin/sfdisk", "/usr/sbin/sfdisk");
		root.link_tool("usr/sbin/parted", "/usr/sbin/parted");
		root.link_tool("dev/zero", "/dev/zero");
	}

	temp_dir images;
};

TEST_F(disk_layout_test, sd_card_table_and_cleared_boot_loader_area)
{
	const std::string card = images / "sd.img";
	run_ok({"truncate", "-s", "1G", card});
	run_ok({"sh", "-c", "tr '\\000' '\\252' < /dev/zero | dd of=" + card + " bs=1024 seek=4 count=2044 conv=notrunc"});

	// 204801 KiB is rounded up to the next 2 MiB: S = 2 * 206848 sectors.
	ASSERT_TRUE(vorn::sdcardCreate(card, 204801)) << all_lines();
	const auto table = nlohmann::json::parse(run_ok({"sfdisk", "--json", card}))["partitiontable"];
	EXPECT_EQ(table["label"], "dos");
	const auto &parts = table["partitions"];
	ASSERT_EQ(parts.size(), 4u);
	const int64_t s = 413696;
	const struct {
		int64_t start, size;
		const char *type;
	} expected[] = {{4096, 40960, "c"}, {45056, s, "83"}, {45056 + s, s, "83"}, {45056 + 2 * s, 2097152 - 45056 - 2 * s, "83"}};
	for (size_t i = 0; i < 4; ++i) {
		EXPECT_EQ(parts[i]["start"], expected[i].start) << i;
		EXPECT_EQ(parts[i]["size"], expected[i].size) << i;
		EXPECT_EQ(parts[i]["type"], expected[i].type) << i;
		EXPECT_EQ(parts[i].value("bootable", false), i == 0) << i;
	}

	EXPECT_EQ(read_range(card, 8 * 1024, 2040 * 1024), std::string(2040 * 1024, '\0'));
	EXPECT_EQ(read_range(card, 4 * 1024, 4 * 1024), std::string(4 * 1024, '\252')) << "below 8 KiB stays";
	EXPECT_EQ(vorn::sdcardPartition("/dev/mmcblk0", 2), "/dev/mmcblk0p2");
	EXPECT_EQ(vorn::sdcardPartition("/dev/sda", 4), "/dev/sda4");
}

TEST_F(disk_layout_test, melvok_disk_keeps_the_boot_partition_and_adds_the_rest)
{
	const std::string source = root / "dev/mmcblk0";
	const std::string target = images / "emmc.img";
	run_ok({"truncate", "-s", "200M", source});
	run_ok({"truncate", "-s", "2G", target});
	run(std::vector<std::string>{"sfdisk", source}, {}, "2048,198000,c,*\n200048,,83\n");

	// 204800 KiB: R = 409600 sectors.
	ASSERT_TRUE(vorn::diskMelvokCreate(source, target, 204800)) << all_lines();
	const std::string printed = run_ok({"parted", "-s", target, "unit", "s", "print"});
	// Rows: number, start, end, size, type.
	std::map<int, std::vector<std::string>> rows;
	std::istringstream lines(printed);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream fields(line);
		int number = 0;
		std::string start, end, size, type;
		if (fields >> number >> start >> end >> size >> type)
			rows[number] = {start, end, type};
	}
	const int64_t r = 409600, a = 204800 + 2 * r + 2048;
	const auto sector = [](int64_t n) { return std::to_string(n) + "s"; };
	const std::map<int, std::vector<std::string>> expected = {
		{1, {"2048s", "200047s", "primary"}},
		{2, {sector(204800), sector(204800 + r - 1), "primary"}},
		{3, {sector(204800 + r), sector(204800 + 2 * r - 1), "primary"}},
		{4, {sector(204800 + 2 * r), "4194303s", "extended"}},
		{5, {sector(a), sector(a + 1047576), "logical"}},
		{6, {sector(a + 1048576), "4194303s", "logical"}},
	};
	EXPECT_EQ(rows, expected) << printed;
}

TEST_F(disk_layout_test, failing_removal_of_the_copied_root_stops_before_partitioning)
{
	root.script("usr/sbin/parted", "echo \"$@\" >> " + (root / "parted-calls") + "; exit 1");
	run_ok({"truncate", "-s", "100M", root / "dev/mmcblk0"});
	run_ok({"truncate", "-s", "100M", images / "emmc.img"});
	EXPECT_FALSE(vorn::diskMelvokCreate(root / "dev/mmcblk0", images / "emmc.img", 204800));
	EXPECT_TRUE(logged("error removing copied root partition"));
	EXPECT_EQ(read_text(root / "parted-calls"), "-s " + (images / "emmc.img") + " rm 2\n");
}

TEST_F(disk_layout_test, simulation_changes_no_partition_table)
{
	vorn::simulation = vorn::SIMULATION_RESCUE;
	const std::string card = images / "sd.img";
	run_ok({"truncate", "-s", "64M", card});
	root.script("usr/sbin/sfdisk", "touch " + (root / "ran"));
	root.script("sbin/mkfs.ext4", "touch " + (root / "ran"));
	root.script("usr/sbin/mkfs.vfat", "touch " + (root / "ran"));
	root.script("usr/sbin/parted", "touch " + (root / "ran"));
	EXPECT_TRUE(vorn::sdcardCreate(card, 204800));
	EXPECT_TRUE(vorn::sdcardFormat(card));
	EXPECT_TRUE(vorn::sdcardCopyBootloader(card, root / "dev/mtd0"));
	EXPECT_TRUE(vorn::diskMelvokCreate(root / "dev/mmcblk0", card, 204800));
	EXPECT_TRUE(vorn::diskMelvokFormat(card));
	EXPECT_FALSE(exists(root / "ran"));
	EXPECT_TRUE(all_zero(card));
}

class flash_test : public client_fixture {
protected:
	void SetUp() override
	{
		client_fixture::SetUp();
		// flash_erase needs a real MTD device; its stand-in records the call
		// and erases the regular file as the tool erases flash.
		root.script("usr/sbin/flash_erase",
			    "echo \"$@\" >> " + (root / "erase-calls") + "\n"
			    "size=$(stat -c %s \"$1\")\n"
			    "tr '\\000' '\\377' < /dev/zero | head -c \"$size\" > \"$1\"");
		write_text(image, "new boot loader image");
		image_sha = sha256_of(image);
	}

	std::string image = root / "tmp/work/u-boot.bin";
	std::string device = root / "dev/mtd0";
	std::string image_sha;
};

TEST_F(flash_test, a_partition_that_holds_the_image_is_left_alone)
{
	write_text(device, "new boot loader image" + std::string(4000, '\377'));
	const std::string before = read_text(device);
	EXPECT_TRUE(vorn::flashCopyImage(image, image_sha, device, 4096));
	EXPECT_TRUE(logged("Partition " + device + " already contains image " + image));
	EXPECT_FALSE(exists(root / "erase-calls"));
	EXPECT_EQ(read_text(device), before);
}

TEST_F(flash_test, another_content_is_erased_and_written)
{
	write_text(device, "old boot loader" + std::string(4000, 'o'));
	EXPECT_TRUE(vorn::flashCopyImage(image, image_sha, device, 4096)) << all_lines();
	EXPECT_EQ(read_text(root / "erase-calls"), device + " 0 0\n");
	const std::string after = read_text(device);
	EXPECT_EQ(after.substr(0, 21), "new boot loader image");
	EXPECT_EQ(after.substr(21), std::string(after.size() - 21, '\377'));

	// A partition shorter than the image cannot hold it: written as well.
	write_text(device, "short");
	fs::remove(root / "erase-calls");
	EXPECT_TRUE(vorn::flashCopyImage(image, image_sha, device, 4096));
	EXPECT_TRUE(exists(root / "erase-calls"));
}

TEST_F(flash_test, no_image_or_failed_erase_is_a_failure)
{
	write_text(device, "old");
	EXPECT_FALSE(vorn::flashCopyImage(root / "tmp/work/absent.bin", image_sha, device, 4096));
	write_text(root / "tmp/work/empty.bin", "");
	EXPECT_FALSE(vorn::flashCopyImage(root / "tmp/work/empty.bin", image_sha, device, 4096));
	EXPECT_FALSE(exists(root / "erase-calls"));

	root.script("usr/sbin/flash_erase", "exit 1");
	EXPECT_FALSE(vorn::flashCopyImage(image, image_sha, device, 4096));
	EXPECT_TRUE(logged("Cannot erase flash partition " + device));
	EXPECT_EQ(read_text(device), "old");
}

} // namespace
} // namespace vorn_test
