/*
 * Checks the string records that write_string and read_string keep in a file, once over the plain
 * file type and once over the gzip one. A record is a four-byte length, lowest byte first,
 * followed by that many bytes. The fixture writes records or raw bytes through a file that it
 * opens and closes itself, and the tests then read them back or compare the decoded bytes with
 * stored_bytes. Damaged input is written raw, because write_string would not produce it.
 */
#include "util/base_file.h"
#include "util/file_string.h"
#include "util/gzip_file.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace qarn;
using qarn_test::temp_dir;

namespace {

// The bytes a file holds once decoded: the plain file as it is, the gzip
// file through the gzip program.
template <typename File>
std::string stored_bytes(const std::string &path);

template <>
std::string stored_bytes<qarn_base_file>(const std::string &path)
{
	return qarn_test::read_raw(path);
}

// Decoding with the gzip program keeps this check independent of the reading side of the class
// under test.
template <>
std::string stored_bytes<qarn_base_compressed_file>(const std::string &path)
{
	std::string command = "gzip -dc '" + path + "'";
	std::FILE *pipe = popen(command.c_str(), "r");
	if (pipe == nullptr)
		return {};
	std::string out;
	char buffer[4096];
	size_t n;
	while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
		out.append(buffer, n);
	pclose(pipe);
	return out;
}

template <typename File>
class StringRecords : public ::testing::Test {
protected:
	// Writes the records, or raw bytes, through a fresh file of the type.
	void write_records(std::initializer_list<std::string> texts)
	{
		File file;
		ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE));
		for (const auto &text : texts)
			ASSERT_FALSE(write_string(file, text));
		// The close must succeed before anyone reads the file, since compressed data may still be
		// held in memory until then.
		ASSERT_FALSE(file.close());
	}
	void write_bytes(const std::string &bytes)
	{
		File file;
		ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE));
		ASSERT_FALSE(file.write(bytes.data(), static_cast<int32_t>(bytes.size())));
		ASSERT_FALSE(file.close());
	}

	temp_dir dir;
	// Initialised from dir, so it must stay declared after it.
	const std::string path = dir / "records";
};

using file_types = ::testing::Types<qarn_base_file, qarn_base_compressed_file>;
TYPED_TEST_SUITE(StringRecords, file_types);

TYPED_TEST(StringRecords, LayoutAndRoundTrip)
{
	// The fixture is a template base here, so its members are found only through this->.
	this->write_records({"abc", "", std::string("n\0l", 3)});
	// The sizes add up as (4 + 3) + (4 + 0) + (4 + 3) = 18. The length has to be given because the
	// data is full of NULs.
	EXPECT_EQ(stored_bytes<TypeParam>(this->path),
		  std::string("\x03\0\0\0abc\0\0\0\0\x03\0\0\0n\0l", 18));

	TypeParam file;
	ASSERT_FALSE(file.open(this->path, qarn_file_mode::READ));
	std::string text = "stale";
	for (const std::string &expected : {std::string("abc"), std::string(), std::string("n\0l", 3)}) {
		ASSERT_FALSE(read_string(file, text));
		EXPECT_EQ(text, expected);
	}
	// An end exactly between two records is an end of file with no message, which lets a reader
	// loop stop quietly.
	ret_t end = read_string(file, text);
	EXPECT_EQ(ret_code(end), FAIL_END_OF_FILE);
	EXPECT_EQ(end->get_message(), "");
}

TYPED_TEST(StringRecords, LengthLimit)
{
	// The limit itself is still allowed; one byte more, 1048577, is refused.
	const std::string largest(max_string_record_length, 'a');
	this->write_records({largest});

	TypeParam file;
	// Appending keeps the first record, so a stray length prefix from the refused write would show
	// up in the size below.
	ASSERT_FALSE(file.open(this->path, qarn_file_mode::APPEND));
	ret_t ret = write_string(file, largest + "b");
	EXPECT_EQ(ret_code(ret), FAIL_BAD_DATA);
	EXPECT_EQ(ret->get_message().rfind("String suspiciously large (1048577): 'aaa", 0), 0u);
	ASSERT_FALSE(file.close());
	EXPECT_EQ(stored_bytes<TypeParam>(this->path).size(), 4u + largest.size()) << "nothing was written";

	ASSERT_FALSE(file.open(this->path, qarn_file_mode::READ));
	std::string text;
	ASSERT_FALSE(read_string(file, text));
	EXPECT_EQ(text, largest);
}

TYPED_TEST(StringRecords, DamagedRecords)
{
	struct damaged {
		std::string bytes;
		ret_code_t code;
		const char *message_start;
	};
	// Four ff bytes read as the signed length -1. The second case is 0x00100001, or 1048577, one
	// above the limit. The third promises five bytes and holds two, and the last stops inside the
	// length itself.
	const damaged cases[] = {
		{std::string("\xff\xff\xff\xff", 4), FAIL_BAD_DATA, "String length unexpectedly large: -1"},
		{std::string("\x01\x00\x10\x00", 4), FAIL_BAD_DATA, "String length unexpectedly large: 1048577"},
		{std::string("\x05\0\0\0ab", 6), FAIL_END_OF_FILE, ""},
		{std::string("\x05\0", 2), FAIL_END_OF_FILE, ""},
	};
	for (const auto &c : cases) {
		this->write_bytes(c.bytes);
		TypeParam file;
		ASSERT_FALSE(file.open(this->path, qarn_file_mode::READ));
		std::string text = "untouched";
		ret_t ret = read_string(file, text);
		EXPECT_EQ(ret_code(ret), c.code) << c.message_start;
		// ret is dereferenced next, so a success has to end the test here.
		ASSERT_TRUE(ret);
		EXPECT_EQ(ret->get_message().rfind(c.message_start, 0), 0u) << ret->get_message();
		// A bad length is refused before text is touched. For a record that is cut short, nothing
		// is expected of text.
		if (c.code == FAIL_BAD_DATA) {
			EXPECT_EQ(text, "untouched");
		}
	}
}

} // namespace
