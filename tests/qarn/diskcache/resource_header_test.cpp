#include "qarn/diskcache/block_map.h"
#include "qarn/diskcache/resource_file.h"
#include "qarn/diskcache/resource_header.h"
#include "tests/qarn/diskcache/cache_files.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <vector>

namespace qarn {
namespace {

using test::header_fields;

class ResourceHeaderTest : public ::testing::Test {
protected:
	// Reads a header from a file that holds exactly these bytes.
	ret_t read_from(const std::string &bytes, resource_header &header)
	{
		test::write_bytes(path, bytes);
		resource_file file;
		EXPECT_FALSE(file.open(path, qarn_file_mode::READ));
		return read_header(file, header);
	}

	test::scratch_dir dir;
	const std::string path = dir / "resource.sp";
};

resource_header valid_header()
{
	resource_header header;
	std::memcpy(header.magic, RESOURCE_MAGIC, 4);
	header.version = RESOURCE_VERSION;
	header.resource_size = 10000;
	header.block_size = 4096;
	header.map_size = 1;
	return header;
}

TEST_F(ResourceHeaderTest, WrittenHeaderHasTheTableLayout)
{
	resource_header header = valid_header();
	header.bitrate = 2;
	set_header_text(header.cache_key, "k7", QARN_FFL);
	set_header_text(header.track_id, "track>1?", QARN_FFL);
	set_header_text(header.item_id, "PART0000", QARN_FFL);
	{
		resource_file file;
		ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE_PLUS));
		ASSERT_FALSE(write_header(file, header));
	}
	EXPECT_EQ(test::read_bytes(path), header_fields{}.bytes());
	EXPECT_EQ(header_fields{}.bytes().size(), 244u);
}

TEST_F(ResourceHeaderTest, ReadsBothVersionsFromHandMadeBytes)
{
	resource_header header;
	ASSERT_FALSE(read_from(header_fields{}.bytes() + '\x07', header));
	EXPECT_FALSE(is_valid(header));
	EXPECT_EQ(header.version, 4123);
	EXPECT_EQ(header.resource_size, 10000);
	EXPECT_EQ(header.bitrate, 2);
	EXPECT_STREQ(header.cache_key, "k7");
	EXPECT_STREQ(header.track_id, "track>1?");
	EXPECT_STREQ(header.item_id, "PART0000");
	EXPECT_EQ(header.data_offset(), 245);

	// Version 4122 stores no map size: 10000 bytes in 4096-byte blocks is 3
	// blocks, a 1-byte map, and the payload from offset 241.
	header_fields old;
	old.version = 4122;
	ASSERT_EQ(old.bytes().size(), 240u);
	ASSERT_FALSE(read_from(old.bytes() + '\x07', header));
	EXPECT_EQ(header.map_size, 1);
	EXPECT_EQ(header.data_offset(), 241);
	EXPECT_FALSE(is_valid(header));

	old.resource_size = -1;
	ASSERT_FALSE(read_from(old.bytes(), header));
	EXPECT_EQ(header.map_size, RESERVED_MAP_SIZE);
}

TEST_F(ResourceHeaderTest, ShortOrVersionlessBytesAreRefusedAndChangeNothing)
{
	resource_header header = valid_header();
	EXPECT_EQ(ret_code(read_from(header_fields{}.bytes().substr(0, 100), header)), FAIL_END_OF_FILE);
	EXPECT_EQ(ret_code(read_from("DCH", header)), FAIL_END_OF_FILE);
	header_fields versionless;
	versionless.version = 0;
	const ret_t refused = read_from(versionless.bytes(), header);
	ASSERT_EQ(ret_code(refused), FAIL);
	EXPECT_EQ(refused->get_message(), "Invalid qarn_resource header with version:0");
	EXPECT_EQ(header.resource_size, 10000);
}

TEST_F(ResourceHeaderTest, TextFieldsWithoutTheirTerminatorAreRefusedAndChangeNothing)
{
	struct row {
		const char *field;
		std::string header_fields::*text;
		size_t size;
	};
	const row rows[] = {
		{"cache_key", &header_fields::cache_key, HEADER_CACHE_KEY_SIZE},
		{"track_id", &header_fields::track_id, HEADER_TRACK_ID_SIZE},
		{"item_id", &header_fields::item_id, HEADER_ITEM_ID_SIZE},
	};
	for (const row &r : rows) {
		for (const int32_t version : {RESOURCE_VERSION, RESOURCE_OLDEST_VERSION}) {
			header_fields full;
			full.version = version;
			full.*r.text = std::string(r.size, 'x');
			resource_header header = valid_header();
			const ret_t refused = read_from(full.bytes(), header);
			ASSERT_EQ(ret_code(refused), FAIL_BAD_DATA) << r.field;
			EXPECT_NE(refused->get_message().find(r.field), std::string::npos) << ret_to_string(refused);
			EXPECT_EQ(header, valid_header()) << r.field;
			// One byte less leaves room for the terminator.
			full.*r.text = std::string(r.size - 1, 'x');
			EXPECT_FALSE(read_from(full.bytes(), header)) << r.field;
		}
	}
}

TEST_F(ResourceHeaderTest, ValidityRulesDecideInTheirOrder)
{
	struct row {
		const char *what;
		void (*change)(resource_header &);
		const char *message;
	};
	const row rows[] = {
		{"fourth magic byte", [](resource_header &h) { h.magic[3] = 'F'; }, "Bad cache file, bad magic."},
		{"version 4121", [](resource_header &h) { h.version = 4121; },
		 "Bad cache file version, 4121 expecting >= 4122. Current 4123"},
		{"empty", [](resource_header &h) { h.resource_size = 0; }, "Empty file. resource_size: 0"},
		{"unknown size, small map",
		 [](resource_header &h) {
			 h.resource_size = -1;
			 h.map_size = 5000;
		 },
		 "Unknown resource_size: -1, requires reserved_map_size: 10000, but is 5000"},
		{"size -2 before block size 0",
		 [](resource_header &h) {
			 h.resource_size = -2;
			 h.block_size = 0;
		 },
		 "Invalid resource_size: -2"},
		{"block size 0", [](resource_header &h) { h.block_size = 0; }, "Invalid block_size: 0"},
		{"part -1", [](resource_header &h) { h.part_index = -1; }, "Invalid part_index: -1"},
	};
	for (const row &r : rows) {
		resource_header header = valid_header();
		r.change(header);
		const ret_t refused = is_valid(header);
		ASSERT_EQ(ret_code(refused), FAIL) << r.what;
		EXPECT_EQ(refused->get_message(), r.message) << r.what;
	}
	resource_header header = valid_header();
	for (const int32_t version : {4122, 4123, 5000}) {
		header.version = version;
		EXPECT_FALSE(is_valid(header)) << version;
	}
	header.resource_size = -1;
	header.map_size = RESERVED_MAP_SIZE;
	EXPECT_FALSE(is_valid(header));
	EXPECT_EQ(header.data_offset(), 10244);
}

TEST(ResourceMapTest, MapHoldsOneBitPerBlockOfOneToTenThousandBytes)
{
	EXPECT_EQ(map_size_for(1, 4096), 1);
	EXPECT_EQ(map_size_for(8 * 4096, 4096), 1);
	EXPECT_EQ(map_size_for(8 * 4096 + 1, 4096), 2);
	EXPECT_EQ(map_size_for(327680000, 4096), 10000);
	EXPECT_EQ(map_size_for(327680001, 4096), 10001);
	EXPECT_EQ(map_size_for(-1, 4096), RESERVED_MAP_SIZE);
	EXPECT_EQ(map_size_for(0, 4096), 0);

	// A stored map must hold every block of its known size.
	resource_header header = valid_header();
	EXPECT_FALSE(check_map_size(header));
	for (const int32_t map_size : {0, 10001}) {
		header.map_size = map_size;
		EXPECT_EQ(ret_code(check_map_size(header)), FAIL) << map_size;
	}
	header.resource_size = 9 * 4096;
	header.map_size = 1;
	EXPECT_EQ(ret_code(check_map_size(header)), FAIL);
	header.map_size = RESERVED_MAP_SIZE;
	EXPECT_FALSE(check_map_size(header));
}

TEST(ResourceMapTest, BlocksAreBitsLeastSignificantFirst)
{
	std::vector<uint8_t> map(RESERVED_MAP_SIZE, 0);
	EXPECT_TRUE(set_block(map, 9));
	EXPECT_EQ(map[1], 0x02);
	EXPECT_TRUE(set_block(map, 0));
	EXPECT_EQ(map[0], 0x01);
	EXPECT_TRUE(HAS_BLOCK(map, 9));
	EXPECT_FALSE(HAS_BLOCK(map, 8));
	// Blocks the map cannot hold read as missing and are never marked.
	EXPECT_FALSE(HAS_BLOCK(map, 80000));
	EXPECT_FALSE(HAS_BLOCK(map, -1));
	EXPECT_FALSE(set_block(map, 80000));
	EXPECT_FALSE(set_block(map, -8));
	EXPECT_EQ(NUM_BLOCKS(10000, 4096), 3);
	EXPECT_EQ(ROUNDUP(10000, 4096), 12288);
	EXPECT_EQ(NUM_BLOCKS(10000, 0), 0);
	EXPECT_EQ(NUM_BLOCKS(-1, 4096), 0);
}

TEST(ResourceHeaderTextTest, TextsThatDoNotFitLeaveTheFieldEmpty)
{
	resource_header header;
	set_header_text(header.cache_key, std::string(40, 'k'), QARN_FFL);
	EXPECT_EQ(std::string(header.cache_key), std::string(40, 'k'));
	set_header_text(header.cache_key, std::string(41, 'k'), QARN_FFL);
	EXPECT_STREQ(header.cache_key, "");
	set_header_text(header.track_id, std::string(128, 't'), QARN_FFL);
	EXPECT_EQ(std::string(header.track_id).size(), 128u);
}

TEST(ResourceHeaderCompareTest, NamesEveryDifferingFieldOnce)
{
	test::captured_log logs;
	resource_header stored = valid_header();
	resource_header expected = stored;
	set_header_text(expected.item_id, "PART0001", QARN_FFL);
	compare_headers(log_severity::NOTICE, stored, expected, "cache/C/file.sp");
	std::vector<std::string> texts = logs.texts(LOG_DISKCACHE, log_severity::NOTICE);
	ASSERT_EQ(texts.size(), 1u);
	EXPECT_EQ(texts[0], "unexpected changes in disk header of track id 'cache/C/file.sp': item_id mismatch  vs "
			    "PART0001");

	logs.clear();
	expected = stored;
	expected.resource_size = 12000;
	expected.block_size = 2048;
	compare_headers(log_severity::NOTICE, stored, expected, "f");
	texts = logs.texts(LOG_DISKCACHE, log_severity::NOTICE);
	ASSERT_EQ(texts.size(), 1u);
	EXPECT_EQ(texts[0], "unexpected changes in disk header of track id 'f': resource_size mismatch 10000 vs "
			    "12000: block_size mismatch 4096 vs 2048");

	logs.clear();
	compare_headers(log_severity::NOTICE, stored, stored, "f");
	EXPECT_EQ(logs.texts(LOG_DISKCACHE, log_severity::NOTICE),
		  std::vector<std::string>{"unexpected changes in disk header of track id 'f'"});
	logs.clear();
	compare_headers(log_severity::NOTICE, resource_header{}, expected, "f");
	EXPECT_TRUE(logs.records().empty());
}

TEST(ResourceHeaderJsonTest, FourNumbersOutAndBackIn)
{
	resource_header header = valid_header();
	header.part_index = 2;
	header.bitrate = 3;
	EXPECT_EQ(json_to_string(to_json(header)),
		  R"({ "part_index": 2, "bitrate": 3, "block_size": 4096, "resource_size": 10000 })");

	resource_header read;
	read.version = 7;
	const json_ptr json = json_parse_string(
		R"({"part_index": 4.0, "bitrate": true, "block_size": 512, "resource_size": "12", "version": 1})");
	from_json(json.get(), read);
	EXPECT_EQ(read.part_index, 4);
	EXPECT_EQ(read.bitrate, 1);
	EXPECT_EQ(read.block_size, 512);
	EXPECT_EQ(read.resource_size, 0);
	EXPECT_EQ(read.version, 7);
}

} // namespace
} // namespace qarn
