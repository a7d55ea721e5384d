#include "qarn/diskcache/resource.h"
#include "tests/qarn/diskcache/cache_files.h"
#include "tests/qarn/diskcache/diskcache_fixture.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sys/resource.h>
#include <vector>

namespace qarn {
namespace {

constexpr int32_t BLOCK = 4096;

// Bytes that differ from block to block, so a block read from the wrong
// place shows.
std::vector<uint8_t> payload(size_t size)
{
	std::vector<uint8_t> bytes(size);
	for (size_t i = 0; i < size; ++i)
		bytes[i] = static_cast<uint8_t>(i * 131 + i / BLOCK);
	return bytes;
}

std::vector<int32_t> all_blocks(size_t size)
{
	std::vector<int32_t> blocks((size + BLOCK - 1) / BLOCK);
	std::iota(blocks.begin(), blocks.end(), 0);
	return blocks;
}

class ResourceTest : public test::diskcache_fixture {
protected:
	// Writes the listed blocks of data as a resource of total_size.
	void write_blocks(const track_entry &entry, const std::vector<uint8_t> &data, int32_t total_size,
			  const std::vector<int32_t> &blocks)
	{
		for (const int32_t block : blocks) {
			const int32_t offset = block * BLOCK;
			const int32_t size = std::min<int32_t>(BLOCK, static_cast<int32_t>(data.size()) - offset);
			const test::io_outcome written = write(entry, total_size, offset, data.data() + offset, size);
			ASSERT_FALSE(written.result) << ret_to_string(written.result);
			ASSERT_EQ(written.bytes, size);
		}
	}

	// Writes every block of data and closes the resource.
	void store_whole(const track_entry &entry, const std::vector<uint8_t> &data)
	{
		write_blocks(entry, data, static_cast<int32_t>(data.size()), all_blocks(data.size()));
		ASSERT_FALSE(close());
	}

	int32_t read_count(const track_entry &entry, int32_t offset, int32_t size)
	{
		std::vector<uint8_t> buffer(static_cast<size_t>(std::max(size, 1)));
		const test::io_outcome outcome = read(entry, offset, buffer.data(), size);
		EXPECT_FALSE(outcome.result) << ret_to_string(outcome.result);
		return outcome.bytes;
	}

	json_object *slot_json(json_ptr &view, int32_t slot = 0)
	{
		view = cache->get_json();
		return json_object_array_get_idx(json_get_object(view.get(), "resources"), slot);
	}
};

TEST_F(ResourceTest, TenMegabytesWrittenOutOfOrderReadBackAfterARestart)
{
	start_with_slot();
	const track_entry entry = entry_of("track:ten");
	const std::vector<uint8_t> data = payload(10 * 1000 * 1000 + 123);
	const auto total = static_cast<int32_t>(data.size());
	std::vector<int32_t> blocks = all_blocks(data.size());
	std::shuffle(blocks.begin(), blocks.end(), std::mt19937(18));
	write_blocks(entry, data, total, blocks);
	EXPECT_EQ(notices_of("clear_offline"), std::vector<std::string>{"track:ten"}) << "a new file clears the part";
	EXPECT_TRUE(notices_of("set_offline").empty()) << "writes never check completeness";

	ASSERT_FALSE(close());
	ASSERT_FALSE(close());
	ASSERT_EQ(track_db->notices.size(), 2u);
	const int32_t map_size = (static_cast<int32_t>(blocks.size()) + 7) / 8;
	EXPECT_EQ(track_db->notices[1],
		  (test::track_db_notice{"set_offline", "track:ten", 0, 1, 244 + map_size + total,
					 content_type_t::OGG_VORBIS}));
	EXPECT_EQ(std::filesystem::file_size(path_of(entry)), static_cast<uintmax_t>(244 + map_size + total));

	stop();
	start_with_slot();
	std::vector<uint8_t> back(data.size());
	for (int32_t offset = 0; offset < total; offset += 65536) {
		const int32_t want = std::min(65536, total - offset);
		ASSERT_EQ(read(entry, offset, back.data() + offset, want).bytes, want) << offset;
	}
	EXPECT_TRUE(back == data);
	EXPECT_EQ(notices_of("set_offline"), std::vector<std::string>{"track:ten"}) << "reported once, at the open";
	json_ptr view;
	EXPECT_EQ(json_get_int(slot_json(view), "open_count", -1), 1);
	EXPECT_EQ(json_get_int(slot_json(view), "percent_complete", -1), 100);
}

TEST_F(ResourceTest, HalfWrittenResourceSurvivesARestartAndResumes)
{
	start_with_slot();
	const track_entry entry = entry_of("track:half");
	const std::vector<uint8_t> data = payload(20 * BLOCK);
	write_blocks(entry, data, 20 * BLOCK, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
	ASSERT_FALSE(close());
	EXPECT_TRUE(notices_of("set_offline").empty());

	stop();
	start_with_slot();
	EXPECT_EQ(read_count(entry, 0, 20 * BLOCK), 10 * BLOCK);
	EXPECT_EQ(read_count(entry, 10 * BLOCK, BLOCK), 0);
	write_blocks(entry, data, 20 * BLOCK, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
	EXPECT_TRUE(notices_of("clear_offline").empty()) << "the stored file was kept";
	ASSERT_FALSE(close());
	EXPECT_EQ(notices_of("set_offline"), std::vector<std::string>{"track:half"});
	std::vector<uint8_t> back(data.size());
	ASSERT_EQ(read(entry, 0, back.data(), 20 * BLOCK).bytes, 20 * BLOCK);
	EXPECT_TRUE(back == data);
}

TEST_F(ResourceTest, ShutdownSavesTheMapOfAFileLeftOpen)
{
	start_with_slot();
	const track_entry entry = entry_of("track:left-open");
	write_blocks(entry, payload(4 * BLOCK), 4 * BLOCK, {0, 1, 2});
	stop();
	start_with_slot();
	EXPECT_EQ(read_count(entry, 0, 4 * BLOCK), 3 * BLOCK);
}

TEST_F(ResourceTest, ReadsReturnOnlyBytesOfBlocksStoredWhole)
{
	start_with_slot();
	const track_entry entry = entry_of("track:12000");
	const std::vector<uint8_t> data = payload(12000);
	write_blocks(entry, data, 12000, {0, 1});
	struct row {
		int32_t offset;
		int32_t size;
		int32_t bytes;
	};
	for (const row r : {row{0, 10000, 8192}, row{100, 10000, 8092}, row{8192, 100, 0}, row{12000, 10, 0},
			    row{0, 0, 0}, row{20000, 10, 0}})
		EXPECT_EQ(read_count(entry, r.offset, r.size), r.bytes) << r.offset << "+" << r.size;
	// The last, shorter block counts once a write reaches the known end.
	write_blocks(entry, data, 12000, {2});
	EXPECT_EQ(read_count(entry, 8192, 10000), 3808);
	EXPECT_EQ(read_count(entry, 0, 20000), 12000);

	// A write that covers no block whole marks nothing.
	const track_entry unaligned = entry_of("track:unaligned");
	const std::vector<uint8_t> bytes = payload(BLOCK);
	const test::io_outcome written = write(unaligned, 20000, 100, bytes.data(), BLOCK);
	ASSERT_FALSE(written.result);
	EXPECT_EQ(written.bytes, BLOCK);
	EXPECT_EQ(read_count(unaligned, 0, 8192), 0);
	EXPECT_EQ(read_count(unaligned, 100, 100), 0);

	// Unknown size: only the stored blocks and the buffer limit a read.
	const track_entry open_ended = entry_of("track:unknown");
	write_blocks(open_ended, payload(3 * BLOCK), -1, {0, 1, 2});
	EXPECT_EQ(read_count(open_ended, 0, 100000), 3 * BLOCK);
	ASSERT_FALSE(close());
	EXPECT_EQ(notices_of("set_offline"), std::vector<std::string>{"track:12000"})
		<< "a resource of unknown size is never complete";
}

TEST_F(ResourceTest, LearningTheSizeKeepsTheMapAndReplacingTheFileDropsIt)
{
	start_with_slot();
	const std::vector<uint8_t> data = payload(10000);
	const track_entry learned = entry_of("track:learned");
	write_blocks(learned, data, -1, {0, 1});
	write_blocks(learned, data, 10000, {2});
	ASSERT_FALSE(close());
	EXPECT_EQ(notices_of("clear_offline"), std::vector<std::string>{"track:learned"});
	ASSERT_EQ(notices_of("set_offline"), std::vector<std::string>{"track:learned"});
	EXPECT_EQ(track_db->notices.back().size, 244 + RESERVED_MAP_SIZE + 10000);

	// Another total size is another resource: the file is made anew.
	track_db->notices.clear();
	const track_entry resized = entry_of("track:resized");
	write_blocks(resized, data, 10000, {0, 1});
	write_blocks(resized, payload(20000), 20000, {3});
	EXPECT_EQ(notices_of("clear_offline"), (std::vector<std::string>{"track:resized", "track:resized"}));
	EXPECT_EQ(read_count(resized, 0, 8192), 0);
	EXPECT_EQ(read_count(resized, 3 * BLOCK, BLOCK), BLOCK);

	// Marks of a reserved map mean other bytes under another block size.
	const track_entry reblocked = entry_of("track:reblocked");
	write_blocks(reblocked, data, -1, {0});
	const test::io_outcome written = write(reblocked, -1, 2048, data.data() + 2048, 2048, 2048);
	ASSERT_FALSE(written.result);
	EXPECT_EQ(read_count(reblocked, 0, 2048), 0);
	EXPECT_EQ(read_count(reblocked, 2048, 2048), 2048);
}

TEST_F(ResourceTest, DamagedFilesAreDeletedRecordedAndCleared)
{
	start_with_slot();
	const std::string header = test::header_fields{}.bytes();
	const auto with = [](void (*change)(test::header_fields &)) {
		test::header_fields fields;
		change(fields);
		return fields.bytes() + std::string(1, '\x07');
	};
	const struct {
		const char *what;
		std::string bytes;
	} rows[] = {
		{"empty", ""},
		{"seven bytes", "DCHE\x1b\x10\x00"},
		{"header cut short", header.substr(0, 200)},
		{"bad magic", with([](test::header_fields &f) { f.magic = "DCHF"; })},
		{"version 0", with([](test::header_fields &f) { f.version = 0; })},
		{"negative version", with([](test::header_fields &f) { f.version = -3; })},
		{"version 4121", with([](test::header_fields &f) { f.version = 4121; })},
		{"empty resource", with([](test::header_fields &f) { f.resource_size = 0; })},
		{"size -2", with([](test::header_fields &f) { f.resource_size = -2; })},
		{"unknown size, small map", with([](test::header_fields &f) { f.resource_size = -1; })},
		{"block size 0", with([](test::header_fields &f) { f.block_size = 0; })},
		{"negative part", with([](test::header_fields &f) { f.part_index = -1; })},
		{"map size 0", with([](test::header_fields &f) { f.map_size = 0; })},
		{"map size 20000", with([](test::header_fields &f) { f.map_size = 20000; })},
		{"map too small", with([](test::header_fields &f) { f.resource_size = 100000; })},
		{"map cut short", with([](test::header_fields &f) { f.map_size = 1000; })},
	};
	const track_entry entry = entry_of("track:damaged");
	int cleared = 0;
	for (const auto &row : rows) {
		test::write_bytes(path_of(entry), row.bytes);
		std::vector<uint8_t> buffer(BLOCK);
		const test::io_outcome outcome = read(entry, 0, buffer.data(), BLOCK);
		ASSERT_EQ(ret_code(outcome.result), FAIL_NOT_FOUND) << row.what;
		EXPECT_EQ(outcome.result->get_message(), "Missing file while open") << row.what;
		EXPECT_EQ(outcome.bytes, 0) << row.what;
		EXPECT_FALSE(std::filesystem::exists(path_of(entry))) << row.what;
		EXPECT_EQ(static_cast<int>(notices_of("clear_offline").size()), ++cleared) << row.what;
		EXPECT_EQ(track_db->notices.back().part, 0) << row.what;
	}
	const std::vector<delete_log_entry> deleted = cache->get_delete_log();
	ASSERT_EQ(deleted.size(), 10u);
	EXPECT_EQ(deleted.back().filename, path_of(entry));
	EXPECT_EQ(deleted.back().track, "track:damaged");
	EXPECT_NE(deleted.back().reason.find("Failed to read resource map"), std::string::npos);
	EXPECT_NE(deleted.front().reason.find("Bad cache file version, 4121 expecting >= 4122"), std::string::npos);

	// A missing file is not an error to delete anything for.
	std::vector<uint8_t> buffer(BLOCK);
	const test::io_outcome missing = read(entry, 0, buffer.data(), BLOCK);
	EXPECT_EQ(ret_code(missing.result), FAIL_NOT_FOUND);
	EXPECT_EQ(static_cast<int>(notices_of("clear_offline").size()), cleared);
}

// The lowest free descriptor number: a limit there makes the next open fail.
int lowest_free_descriptor()
{
	const int probe = ::dup(0);
	::close(probe);
	return probe;
}

TEST_F(ResourceTest, AFileThatCannotBeOpenedNowIsKept)
{
	start_with_slot();
	const track_entry entry = entry_of("track:kept");
	const std::vector<uint8_t> data = payload(2 * BLOCK);
	store_whole(entry, data);
	const std::string stored = test::read_bytes(path_of(entry));

	rlimit saved{};
	ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
	rlimit low = saved;
	low.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
	ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
	test::io_outcome outcome;
	cache->diskcache_write_cache(entry, BLOCK, 2 * BLOCK, 0, data.data(), BLOCK,
				     [&outcome](const ret_t &result, int32_t bytes) { outcome = {true, result, bytes}; });
	run_until([&] { return outcome.done; });
	ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

	EXPECT_EQ(ret_code(outcome.result), FAIL_OPEN_FILE) << ret_to_string(outcome.result);
	EXPECT_EQ(outcome.bytes, 0);
	EXPECT_EQ(test::read_bytes(path_of(entry)), stored);
	EXPECT_FALSE(cache->is_read_only(qarn_now())) << "a busy process is no read-only disk";
	EXPECT_EQ(read_count(entry, 0, 2 * BLOCK), 2 * BLOCK);
	EXPECT_EQ(notices_of("clear_offline").size(), 1u);
}

TEST_F(ResourceTest, EntryPointsWithoutALoopAnswerAtOnce)
{
	start_with_slot();
	const resource_context context = cache->get_resource_context();
	const auto resource = std::make_shared<qarn_resource>(2, context, nullptr);
	std::vector<std::string> answers;
	const auto io = [&answers](const ret_t &result, int32_t bytes) {
		answers.push_back(result->get_message() + " " + std::to_string(bytes));
	};
	uint8_t byte = 0;
	resource->diskcache_read({.data = &byte, .data_size = 1, .entry = entry_of("t")}, io);
	resource->diskcache_write({.data = &byte, .data_size = 1, .entry = entry_of("t")}, io);
	resource->diskcache_close([&answers](const ret_t &result) { answers.push_back(result->get_message()); });
	EXPECT_EQ(answers, (std::vector<std::string>{"Disk Cache Read select not available! -1",
						     "Disk Cache Write select not available! -1",
						     "Disk Cache Close select not available!"}));
}

class FullDiskTest : public ResourceTest {
protected:
	void SetUp() override
	{
		ResourceTest::SetUp();
		if (!disk_fs.mounted())
			GTEST_SKIP() << "needs a small tmpfs: " << disk_fs.why_not();
		cache_dir = disk_fs.path() + "/cache";
	}

	test::scratch_tmpfs disk_fs{"256k"};
};

TEST_F(FullDiskTest, AFullDiskFailsTheWriteAndTurnsTheCacheReadOnlyForAWhile)
{
	start_with_slot();
	int write_errors = 0;
	app->add_event_listener("diskcache_test", [&write_errors](const qarn_event &event) {
		write_errors += event.type == DISKCACHE_WRITE_ERROR ? 1 : 0;
		return ret_t{};
	});
	const track_entry entry = entry_of("track:big");
	const std::vector<uint8_t> data = payload(1024 * 1024);
	int32_t failed_block = -1;
	test::io_outcome outcome;
	for (int32_t block = 0; block < 256; ++block) {
		outcome = write(entry, 1024 * 1024, block * BLOCK, data.data() + block * BLOCK, BLOCK);
		if (outcome.result) {
			failed_block = block;
			break;
		}
	}
	ASSERT_GE(failed_block, 1) << "the tmpfs should take some blocks before it is full";
	EXPECT_TRUE(ret_has_code(outcome.result, FAIL_WRITE_FILE)) << ret_to_string(outcome.result);
	EXPECT_EQ(outcome.result->get_message(), "Failed to write data");
	EXPECT_EQ(outcome.bytes, 0);
	EXPECT_EQ(write_errors, 1);
	EXPECT_TRUE(cache->is_read_only(qarn_now()));
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_DISKCACHE_WRITE));

	const test::io_outcome refused = write(entry, 1024 * 1024, 0, data.data(), BLOCK);
	EXPECT_EQ(ret_code(refused.result), FAIL_READ_ONLY);
	EXPECT_EQ(refused.bytes, -1);
	EXPECT_EQ(read_count(entry, 0, 1024 * 1024), failed_block * BLOCK) << "the failed block is not marked";

	EXPECT_FALSE(cache->is_read_only(qarn_now() + 61 * NS_PER_SEC)) << "read-only mode ends by itself";
	app->remove_event_listener("diskcache_test");
}

TEST_F(FullDiskTest, AReadOnlyFileSystemStillServesReads)
{
	start_with_slot();
	const track_entry entry = entry_of("track:ro");
	const std::vector<uint8_t> data = payload(2 * BLOCK);
	store_whole(entry, data);
	ASSERT_TRUE(disk_fs.remount_read_only());

	EXPECT_EQ(read_count(entry, 0, 2 * BLOCK), 2 * BLOCK);
	const test::io_outcome refused = write(entry, 2 * BLOCK, 0, data.data(), BLOCK);
	EXPECT_EQ(ret_code(refused.result), FAIL_READ_ONLY);
	EXPECT_TRUE(cache->is_read_only(qarn_now()));
	json_ptr view;
	EXPECT_TRUE(json_get_bool(slot_json(view), "read_only", false));
}

} // namespace
} // namespace qarn
