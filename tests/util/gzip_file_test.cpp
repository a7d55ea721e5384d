/*
 * Tests the gzip file class from both sides: the gzip program checks what the class writes, and
 * the class reads what the program wrote. Positions count uncompressed bytes throughout. Other
 * tests go through failures in opening, reading, seeking, syncing and closing, and compare the
 * code and message of the returned ret_t. Using a file against the mode it was opened in ends the
 * process, so those cases run as death tests, while a file that is not open just returns failures.
 * The full-disk tests depend on when the disk is filled relative to the writes.
 */
#include "util/gzip_file.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

using namespace qarn;
using qarn_test::message_of;
using qarn_test::read_raw;
using qarn_test::temp_dir;
using qarn_test::write_raw;

namespace {

// Returns zero only when the shell ran the command and it succeeded. Paths are put in single
// quotes by the callers.
int run(const std::string &command)
{
	return std::system(command.c_str());
}

// The fixed seed gives the same bytes in every run. Random data hardly compresses, so about as
// many bytes reach the disk as were written.
std::string random_bytes(size_t size)
{
	std::mt19937 gen(7);
	std::string bytes(size, '\0');
	for (auto &byte : bytes)
		byte = static_cast<char>(gen());
	return bytes;
}

} // namespace

TEST(GzipFile, WrittenFilesAreGzipAndAppendAddsMembers)
{
	temp_dir dir;
	const std::string path = dir / "log.gz";
	qarn_base_compressed_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE));
	ASSERT_FALSE(file.write("hello ", 6));
	// Syncing in the middle of a member must leave a stream that can be continued and that gzip
	// still accepts.
	ASSERT_FALSE(file.sync());
	ASSERT_FALSE(file.close());
	ASSERT_FALSE(file.open(path, qarn_file_mode::APPEND));
	ASSERT_FALSE(file.write("world\n", 6));
	// The position counts from this open, so it is 6 and not 12, although the file already holds
	// "hello ".
	EXPECT_EQ(file.tell(), 6);
	ASSERT_FALSE(file.close());

	ASSERT_EQ(run("gzip -t '" + path + "'"), 0);
	// gzip decodes the two members one after the other as a single text.
	ASSERT_EQ(run("gzip -dc '" + path + "' > '" + dir / "plain" + "'"), 0);
	EXPECT_EQ(read_raw(dir / "plain"), "hello world\n");
}

TEST(GzipFile, ReadsWhatGzipWroteAndSeeks)
{
	temp_dir dir;
	write_raw(dir / "text", "0123456789");
	// gzip replaces "text" with "text.gz", which is the file opened below.
	ASSERT_EQ(run("gzip '" + dir / "text" + "'"), 0);

	qarn_base_compressed_file file;
	ASSERT_FALSE(file.open(dir / "text.gz", qarn_file_mode::READ));
	char buffer[10] = {};
	// The position goes to 3, reading two bytes moves it to 5, skipping two makes it 7, and the
	// last three bytes end exactly at 10.
	ASSERT_FALSE(file.seek_to(3));
	ASSERT_FALSE(file.read(buffer, 2));
	EXPECT_EQ(std::string(buffer, 2), "34");
	ASSERT_FALSE(file.seek_relative(2));
	EXPECT_EQ(file.tell(), 7);
	ASSERT_FALSE(file.read(buffer, 3));
	EXPECT_EQ(std::string(buffer, 3), "789");
	EXPECT_FALSE(file.read(buffer, 0)) << "the end is not met until a read goes past it";

	// This read asks for a byte beyond the tenth and so meets the end, with no message. From here
	// on the end is remembered, unlike at the zero-byte read before it.
	ret_t past = file.read(buffer, 1);
	EXPECT_EQ(ret_code(past), FAIL_END_OF_FILE);
	EXPECT_EQ(message_of(past), "");
	EXPECT_EQ(ret_code(file.read(buffer, 0)), FAIL_END_OF_FILE) << "once the end was met, even nothing fails";
	EXPECT_FALSE(file.close());
}

TEST(GzipFile, DamagedDataIsAReadFailure)
{
	temp_dir dir;
	const std::string path = dir / "bad.gz";
	// Ten bytes of gzip header and 14 bytes that are no compressed stream. The header matters:
	// zlib's file reader passes data without one through as plain text, and the read would not
	// fail.
	write_raw(path, std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03garbagegarbage", 24));
	qarn_base_compressed_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::READ));
	char buffer[16];
	ret_t ret = file.read(buffer, sizeof(buffer));
	EXPECT_EQ(ret_code(ret), FAIL_READ_FILE);
	EXPECT_NE(message_of(ret).find("fread filename: '" + path + "' Read 0/16 bytes"), std::string::npos);
	EXPECT_NE(message_of(ret).find("zlib: '"), std::string::npos) << message_of(ret);
}

TEST(GzipFile, WritingSeeksOnlyForward)
{
	temp_dir dir;
	qarn_base_compressed_file file;
	ASSERT_FALSE(file.open(dir / "f.gz", qarn_file_mode::WRITE));
	ASSERT_FALSE(file.write("ab", 2));
	// Moving from 2 to 5 fills the gap with three zero bytes. Going back to 1 is impossible
	// because the data before it has already been handed to the compressor.
	ASSERT_FALSE(file.seek_to(5)) << "a forward seek writes zeros";
	ret_t back = file.seek_to(1);
	EXPECT_EQ(ret_code(back), FAIL);
	EXPECT_EQ(message_of(back), "seek_to 1 failed: '" + dir / "f.gz" + "'");
	ASSERT_FALSE(file.close());
}

TEST(GzipFile, OpenFailures)
{
	temp_dir dir;
	qarn_base_compressed_file file;
	ret_t missing = file.open(dir / "missing.gz", qarn_file_mode::READ);
	// A missing file has its own code; other failures to open, such as the directory below, give
	// FAIL_OPEN_FILE.
	EXPECT_EQ(ret_code(missing), FAIL_MISS_FILE);
	EXPECT_NE(message_of(missing).find("Failed opening '" + dir / "missing.gz" + "' in mode 'rb': errno=2 (No such"),
		  std::string::npos)
		<< message_of(missing);
	ret_t directory = file.open(dir.path(), qarn_file_mode::WRITE);
	EXPECT_EQ(ret_code(directory), FAIL_OPEN_FILE);
	EXPECT_FALSE(file.is_open());
	// The same object is used again on purpose, to show that the failures left nothing behind in
	// it.
	EXPECT_FALSE(file.open(dir / "new.gz", qarn_file_mode::WRITE)) << "a failed open does not block the next";
}

TEST(GzipFile, AClosedFileRefusesEverythingWithoutCrashing)
{
	qarn_base_compressed_file file;
	char buffer[4];
	// The object was never opened. Reads, writes and seeks each fail with their own code, tell
	// gives -1, and closing counts as success.
	EXPECT_EQ(ret_code(file.read(buffer, 4)), FAIL_READ_FILE);
	EXPECT_EQ(ret_code(file.write(buffer, 4)), FAIL_WRITE_FILE);
	EXPECT_EQ(ret_code(file.seek_to(1)), FAIL);
	EXPECT_EQ(ret_code(file.seek_relative(1)), FAIL);
	EXPECT_EQ(file.tell(), -1);
	ret_t sync = file.sync();
	EXPECT_EQ(ret_code(sync), FAIL_NOT_READY);
	EXPECT_EQ(message_of(sync), "");
	EXPECT_FALSE(file.close());
	EXPECT_EQ(file.get_path(), "");
}

TEST(GzipFile, SyncReportsADeviceThatCannotBeSynced)
{
	qarn_base_compressed_file file;
	// The null device takes any data but cannot be synced, so open, write and close succeed and
	// sync alone fails.
	ASSERT_FALSE(file.open("/dev/null", qarn_file_mode::WRITE));
	ASSERT_FALSE(file.write("x", 1));
	ret_t ret = file.sync();
	EXPECT_EQ(ret_code(ret), FAIL);
	EXPECT_NE(message_of(ret).find("fsync of '/dev/null' failed"), std::string::npos) << message_of(ret);
	EXPECT_FALSE(file.close());
}

TEST(GzipFile, ZlibCodesAsResults)
{
	EXPECT_FALSE(gzerror_to_ret(nullptr, Z_OK));

	// For Z_ERRNO the text comes from errno, so it must be set right before each call. Zero there
	// contradicts the code and gets a message of its own.
	errno = 0;
	EXPECT_EQ(message_of(gzerror_to_ret(nullptr, Z_ERRNO)),
		  "gzerror was Z_ERRNO, but errno was 0. Should not be possible");
	errno = ENOSPC;
	EXPECT_EQ(message_of(gzerror_to_ret(nullptr, Z_ERRNO)), "gzerror: Z_ERRNO, errno: 'No space left on device'");

	// With no file to ask, the text depends on the code alone. The last two numbers are not zlib
	// codes and give an empty text, but are still failures.
	const std::pair<int, const char *> table[] = {
		{Z_DATA_ERROR, "gzerror: 'data error'"},
		{Z_BUF_ERROR, "gzerror: 'buffer error'"},
		{Z_NEED_DICT, "gzerror: 'need dictionary'"},
		{Z_VERSION_ERROR, "gzerror: 'incompatible version'"},
		{3, "gzerror: ''"},
		{-42, "gzerror: ''"},
	};
	for (const auto &[code, text] : table) {
		ret_t ret = gzerror_to_ret(nullptr, code);
		EXPECT_EQ(ret_code(ret), FAIL) << code;
		EXPECT_EQ(message_of(ret), text) << code;
		EXPECT_STREQ(ret->get_ffl().func, "gzerror_to_ret");
	}
}

TEST(GzipFile, BrokenPreconditionsPanic)
{
	// In this style the child process starts the test program anew instead of continuing from a
	// fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The child runs the test from its start and never cleans up, so the
	// test makes no files of its own.
	const std::string path = "/dev/null";
	// Only READ, WRITE and APPEND are opened elsewhere in these tests; these modes must stop the
	// process, and the message carries the mode as a number.
	for (auto mode : {qarn_file_mode::WRITE_PLUS, qarn_file_mode::READ_PLUS, qarn_file_mode::NONE}) {
		qarn_base_compressed_file file;
		EXPECT_DEATH((void)file.open(path, mode), "Invalid file mode: " + std::to_string(static_cast<int>(mode)));
	}
	char byte = 0;
	// The open is inside the statement so that it happens in the child, and the parent's state is
	// left alone.
	EXPECT_DEATH(
		{
			qarn_base_compressed_file file;
			(void)file.open(path, qarn_file_mode::WRITE);
			(void)file.read(&byte, 1);
		},
		"Don't try to read a file you opened with qarn_file_mode::WRITE!");
	EXPECT_DEATH(
		{
			qarn_base_compressed_file file;
			(void)file.open(path, qarn_file_mode::READ);
			(void)file.sync();
		},
		"Don't try to sync a file you opened with qarn_file_mode::READ!");
	EXPECT_DEATH(
		{
			qarn_base_compressed_file file;
			(void)file.open(path, qarn_file_mode::READ);
			(void)file.write(&byte, 1);
		},
		"Don't try to write a file you opened with qarn_file_mode::READ!");
}

using full_disk_gzip_file = qarn_test::full_disk_test;

TEST_F(full_disk_gzip_file, WritesThatDoNotFitAreReported)
{
	const std::string path = disk / "log.gz";
	disk.fill();
	qarn_base_compressed_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE));
	// 64 KiB that do not compress are too much for zlib to hold back, so the write itself has to
	// reach the full disk.
	const std::string data = random_bytes(64 * 1024);
	ret_t written = file.write(data.data(), static_cast<int32_t>(data.size()));
	EXPECT_EQ(ret_code(written), FAIL_WRITE_FILE);
	EXPECT_NE(message_of(written).find("errno: 28 'No space left on device'"), std::string::npos)
		<< message_of(written);

	ret_t closed = file.close();
	ASSERT_TRUE(closed) << "a close that lost data must not pass for success";
	EXPECT_NE(ret_to_string(closed).find("Strange - gzclose of '" + path + "' failed"), std::string::npos)
		<< ret_to_string(closed);
	// Even a failed close lets go of the file.
	EXPECT_FALSE(file.is_open());
}

TEST_F(full_disk_gzip_file, AFlushThatDoesNotFitIsReported)
{
	const std::string path = disk / "log.gz";
	qarn_base_compressed_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE));
	// Five bytes stay in memory, so the write succeeds; the disk is filled only afterwards, and
	// the failure must then come from sync.
	ASSERT_FALSE(file.write("small", 5)) << "held in zlib's buffer";
	disk.fill();
	ret_t ret = file.sync();
	EXPECT_EQ(ret_code(ret), FAIL);
	EXPECT_NE(ret_to_string(ret).find("gzerror: Z_ERRNO, errno: 'No space left on device'"), std::string::npos)
		<< ret_to_string(ret);
}
