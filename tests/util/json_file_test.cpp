/*
 * Checks JSON kept in files in two forms: records, each a 4-byte length followed by compact JSON
 * text, and whole files holding one value. The fixture writes raw bytes into a temporary directory
 * and reads them back, so the layout on disk is compared byte by byte. Reading a record merges it
 * into the target, which is why several tests start from a target that already has a member.
 * failing_file takes the place of a real file where a write has to fail.
 */
#include "util/json_file.h"

#include "test_files.h"
#include "util/base_file.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace qarn;
using qarn_test::plain_json;

namespace {

// Copies the four bytes of n in the machine's own order; on a little-endian machine 7 gives 07 00
// 00 00.
std::string le32(uint32_t n)
{
	std::string bytes(4, '\0');
	std::memcpy(bytes.data(), &n, 4);
	return bytes;
}

class JsonFile : public ::testing::Test {
protected:
	std::string write(const std::string &name, const std::string &content)
	{
		const std::string path = dir / name;
		// The stream is a temporary, so it is flushed and closed at the end of this statement,
		// before a test opens the path.
		std::ofstream(path, std::ios::binary) << content;
		return path;
	}

	static std::string contents(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	ret_t read_record(const std::string &path, json_ptr &target)
	{
		qarn_base_file file;
		EXPECT_EQ(file.open(path, qarn_file_mode::READ), nullptr);
		return read_json_from_file(file, target);
	}

	qarn_test::temp_dir dir;
};

// Fails every write: the one way to see how a failed write is reported.
class failing_file final : public qarn_file_interface {
public:
	ret_t open(const std::string &, qarn_file_mode) override { return {}; }
	bool is_open() const override { return true; }
	ret_t close() override { return {}; }
	ret_t read(void *, int32_t) override { return QARN_RET(FAIL_READ_FILE, "read"); }
	ret_t write(const void *, int32_t) override { return QARN_RET(FAIL_WRITE_FILE, "disk gone"); }
	ret_t seek_to(int64_t) override { return {}; }
	ret_t seek_relative(int64_t) override { return {}; }
	int64_t tell() override { return 0; }
	ret_t sync() override { return {}; }
	std::string get_path() const override { return {}; }
};

} // namespace

TEST_F(JsonFile, RecordsRoundTripAndMerge)
{
	const std::string path = dir / "records";
	{
		qarn_base_file file;
		ASSERT_EQ(file.open(path, qarn_file_mode::WRITE), nullptr);
		json_ptr first = json_parse_string(R"({ "a": 1 })");
		json_ptr second = json_parse_string(R"({"b": [1, 2], "a": 3})");
		ASSERT_EQ(write_json_to_file(file, first.get()), nullptr);
		ASSERT_EQ(write_json_to_file(file, second.get()), nullptr);
		ASSERT_EQ(file.close(), nullptr);
	}
	// The spaces of the parsed texts are gone, so the lengths are those of the compact form: 7 and
	// 17 bytes.
	EXPECT_EQ(contents(path), le32(7) + R"({"a":1})" + le32(17) + R"({"b":[1,2],"a":3})");

	qarn_base_file file;
	ASSERT_EQ(file.open(path, qarn_file_mode::READ), nullptr);
	json_ptr target;
	ASSERT_EQ(read_json_from_file(file, target), nullptr);
	EXPECT_EQ(plain_json(target), R"({"a":1})") << "a null target becomes an object";
	// The second record is merged in: "a" changes from 1 to 3 in its place and "b" is appended, so
	// "a" stays first although the record names it last.
	ASSERT_EQ(read_json_from_file(file, target), nullptr);
	EXPECT_EQ(plain_json(target), R"({"a":3,"b":[1,2]})");

	// The end of the records has the same code as a bad length, so a loop over records has to look
	// at the cause, FAIL_END_OF_FILE, to know that it is done.
	ret_t end = read_json_from_file(file, target);
	ASSERT_NE(end, nullptr);
	EXPECT_EQ(end->get_code(), FAIL_BAD_DATA);
	EXPECT_EQ(end->get_message(), "");
	ASSERT_NE(end->get_cause(), nullptr);
	EXPECT_EQ(end->get_cause()->get_code(), FAIL_END_OF_FILE);
}

TEST_F(JsonFile, RecordLengthsOutsideTheLimitsAreRefused)
{
	struct length_case {
		std::string bytes;
		std::string message;
	};
	// Zero and one past the largest length, 10,000,000, are both refused; the last row shows that
	// the prefix is taken as unsigned, 4294967295 and not -1.
	const length_case cases[] = {
		{le32(0), "Json data length invalid: 0"},
		{le32(10'000'001) + "{}", "Json data length invalid: 10000001"},
		{le32(0xFFFFFFFF), "Json data length invalid: 4294967295"},
	};
	for (const auto &c : cases) {
		json_ptr target = json_parse_string(R"({"keep":1})");
		ret_t ret = read_record(write("record", c.bytes), target);
		ASSERT_NE(ret, nullptr) << c.message;
		EXPECT_EQ(ret->get_code(), FAIL_BAD_DATA);
		EXPECT_EQ(ret->get_message(), c.message);
		EXPECT_EQ(plain_json(target), R"({"keep":1})");
	}

	// A length within the limit whose text is cut short fails in the read.
	json_ptr target;
	ret_t cut = read_record(write("cut", le32(10'000'000) + "{}"), target);
	EXPECT_EQ(ret_code(cut), FAIL_END_OF_FILE);
}

TEST_F(JsonFile, NullValueIsWrittenAsLengthZero)
{
	const std::string path = dir / "null";
	{
		qarn_base_file file;
		ASSERT_EQ(file.open(path, qarn_file_mode::WRITE), nullptr);
		// Only the prefix is written. A length of 0 is refused when read, so a null record can be
		// written but not read back.
		ASSERT_EQ(write_json_to_file(file, nullptr), nullptr);
	}
	EXPECT_EQ(contents(path), le32(0));
}

TEST_F(JsonFile, TextThatIsNotJsonLeavesTargetUnchanged)
{
	json_ptr target = json_parse_string(R"({"keep":1})");
	// Text that does not parse is passed over with success, while valid JSON that is not an object
	// is an error, as the array below shows.
	EXPECT_EQ(read_record(write("bad", le32(2) + "{x"), target), nullptr);
	EXPECT_EQ(plain_json(target), R"({"keep":1})");

	json_ptr fresh;
	EXPECT_EQ(read_record(write("bad2", le32(2) + "{x"), fresh), nullptr);
	EXPECT_EQ(plain_json(fresh), "{}");

	ret_t array = read_record(write("array", le32(3) + "[1]"), target);
	ASSERT_NE(array, nullptr);
	EXPECT_EQ(array->get_message(), "source not an object");
}

TEST_F(JsonFile, OversizedTextIsRefusedBeforeWriting)
{
	// A string dumps with its two quotes.
	json_ptr largest{json_object_new_string(std::string(9'999'998, 'x').c_str())};
	// 9,999,999 characters and two quotes make 10,000,001 bytes, one too many; the other string
	// makes exactly 10,000,000.
	json_ptr too_large{json_object_new_string(std::string(9'999'999, 'x').c_str())};
	const std::string path = dir / "large";
	{
		qarn_base_file file;
		ASSERT_EQ(file.open(path, qarn_file_mode::WRITE), nullptr);
		ret_t ret = write_json_to_file(file, too_large.get());
		ASSERT_NE(ret, nullptr);
		EXPECT_EQ(ret->get_code(), FAIL_BAD_DATA);
		EXPECT_EQ(ret->get_message(), "Json data length invalid: 10000001");
		ASSERT_EQ(file.close(), nullptr);
	}
	// The length is checked before the prefix goes out; a prefix without its text would leave the
	// file unreadable from there on.
	EXPECT_EQ(contents(path), "") << "nothing written";
	{
		qarn_base_file file;
		ASSERT_EQ(file.open(path, qarn_file_mode::WRITE), nullptr);
		ASSERT_EQ(write_json_to_file(file, largest.get()), nullptr);
	}
	qarn_base_file file;
	ASSERT_EQ(file.open(path, qarn_file_mode::READ), nullptr);
	uint32_t n = 0;
	ASSERT_EQ(file.read(&n, sizeof n), nullptr);
	EXPECT_EQ(n, 10'000'000u) << "the largest record reading accepts";
}

TEST_F(JsonFile, FailedWriteKeepsTheFileLayerFailureAsCause)
{
	failing_file file;
	json_ptr value = json_parse_string(R"({"a":1})");
	ret_t ret = write_json_to_file(file, value.get());
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_WRITE_FILE);
	EXPECT_EQ(ret->get_message(), "");
	ASSERT_NE(ret->get_cause(), nullptr);
	EXPECT_EQ(ret->get_cause()->get_message(), "disk gone");

	// With a null value the file layer's failure comes back unwrapped, a chain of one; with a real
	// value it is the cause of an outer failure.
	EXPECT_EQ(ret_code(write_json_to_file(file, nullptr)), FAIL_WRITE_FILE);
	EXPECT_EQ(ret_chain_length(write_json_to_file(file, nullptr)), 1u) << "returned as it is";
}

TEST_F(JsonFile, ReadsWholeFile)
{
	const std::string path = write("ok.json", R"({"a": [1, 2], "b": "c"})");
	json_ptr value;
	ASSERT_EQ(json_object_from_file_checking(path, value), nullptr);
	ASSERT_NE(value, nullptr);
	EXPECT_EQ(plain_json(value), R"({"a":[1,2],"b":"c"})");

	json_ptr loaded = json_load_file(path);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(json_object_object_length(loaded.get()), 2);
}

TEST_F(JsonFile, WholeFileFailures)
{
	struct failure_case {
		std::string path;
		ret_code_t code;
	};
	// An empty regular file and /dev/null both give no bytes, yet the first is a parse error and
	// the second a read failure, as is a directory.
	const failure_case cases[] = {
		{dir / "missing.json", FAIL_OPEN_FILE},
		{write("bad.json", "{\"a\": "), FAIL_PARSE_ERROR},
		{write("empty.json", ""), FAIL_PARSE_ERROR},
		{dir.path(), FAIL_READ_FILE},
		{"/dev/null", FAIL_READ_FILE},
	};
	for (const auto &c : cases) {
		json_ptr value{json_object_new_object()};
		ret_t ret = json_object_from_file_checking(c.path, value);
		ASSERT_NE(ret, nullptr) << c.path;
		EXPECT_EQ(ret->get_code(), c.code) << c.path << ": " << ret->get_message();
		EXPECT_EQ(value, nullptr) << "out is reset on failure";
		EXPECT_EQ(json_load_file(c.path), nullptr);
	}
}

TEST_F(JsonFile, WholeFileFailureTexts)
{
	json_ptr value;
	const std::string missing = dir / "missing.json";
	// The text names the function, the path and the system's error and ends in a newline; a parse
	// failure has an empty message.
	EXPECT_EQ(json_object_from_file_checking(missing, value)->get_message(),
		  "json_object_from_file_checking: error opening file '" + missing +
			  "': 'No such file or directory'\n");
	EXPECT_EQ(json_object_from_file_checking(write("bad.json", "]"), value)->get_message(), "");
}
