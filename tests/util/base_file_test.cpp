/*
 * Drives qarn_base_file through real files and checks its positions, modes and error reports. An
 * empty ret_t converts to false and means success, so ASSERT_FALSE around a call demands that it
 * worked. Failures carry a code, a message and a chain of causes, while misuse such as reading a
 * file opened for writing ends the process and is checked in death tests. To provoke system
 * errors, some tests close the descriptor beneath the open stream, and the last one writes to a
 * full disk.
 */
#include "util/base_file.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

using namespace qarn;
using qarn_test::message_of;
using qarn_test::read_raw;
using qarn_test::temp_dir;
using qarn_test::write_raw;

namespace {

// The descriptor beneath an open stream, found by its path.
int descriptor_of(const std::string &path)
{
	// Descriptors 0 to 2 are the standard streams, so the search starts at 3. When none below 1024
	// leads to the path the result is -1, which callers must rule out before closing it.
	for (int fd = 3; fd < 1024; ++fd) {
		char link[64];
		char target[4096];
		std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
		const ssize_t n = readlink(link, target, sizeof(target) - 1);
		// readlink adds no terminator, so the text is cut to the n bytes it returned. A number
		// that is not open gives -1 and is passed over.
		if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
			return fd;
	}
	return -1;
}

} // namespace

TEST(FileMode, TextsAndInvalidValues)
{
	const std::pair<qarn_file_mode, const char *> table[] = {
		{qarn_file_mode::READ, "rb"},       {qarn_file_mode::WRITE, "wb"},     {qarn_file_mode::WRITE_PLUS, "wb+"},
		{qarn_file_mode::READ_PLUS, "rb+"}, {qarn_file_mode::APPEND, "ab"},
	};
	for (const auto &[mode, text] : table)
		EXPECT_STREQ(get_file_mode_string(mode), text) << static_cast<int>(mode);

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(get_file_mode_string(qarn_file_mode::NONE), "Invalid file mode");
	// A number cast into the enum gets the same treatment as NONE, so no mode text is ever made up
	// for it.
	EXPECT_DEATH(get_file_mode_string(static_cast<qarn_file_mode>(6)), "Invalid file mode");
}

TEST(BaseFile, WritesReadsAndPositions)
{
	temp_dir dir;
	const std::string path = dir / "data";
	qarn_base_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE_PLUS));
	EXPECT_TRUE(file.is_open());
	EXPECT_EQ(file.get_path(), path);
	ASSERT_FALSE(file.write("0123456789", 10));
	EXPECT_EQ(file.tell(), 10);

	ASSERT_FALSE(file.seek_to(2));
	char buffer[4] = {};
	ASSERT_FALSE(file.read(buffer, 3));
	EXPECT_EQ(std::string(buffer, 3), "234");
	// The read of "234" left the position at 5; two back is 3, where the byte '3' stands.
	ASSERT_FALSE(file.seek_relative(-2));
	ASSERT_FALSE(file.read(buffer, 1));
	EXPECT_EQ(buffer[0], '3');
	EXPECT_FALSE(file.read(buffer, 0)) << "a read of nothing succeeds";

	// The position was 4 before this call. Asking for the size moves it, so a caller that wants to
	// go on reading must seek again.
	EXPECT_EQ(file.get_size(), 10);
	EXPECT_EQ(file.tell(), 10) << "get_size leaves the position at the end";

	// Reads that meet the end, whole or in part, say so with no message.
	for (int32_t length : {1, 4}) {
		// Length 1 starts at 10, where nothing is left; length 4 starts at 7, where only three
		// bytes remain. Both count as end of file, and the file stays open, since the next pass
		// seeks in it again.
		ASSERT_FALSE(file.seek_to(10 - length + 1));
		ret_t ret = file.read(buffer, length);
		EXPECT_EQ(ret_code(ret), FAIL_END_OF_FILE) << length;
		EXPECT_EQ(message_of(ret), "");
	}
	// A negative length is answered with a result, unlike the misuse that panics.
	EXPECT_EQ(ret_code(file.read(buffer, -1)), FAIL_PARAM);

	EXPECT_FALSE(file.close());
	EXPECT_FALSE(file.is_open());
	EXPECT_EQ(file.get_path(), "");
	EXPECT_EQ(read_raw(path), "0123456789");
	EXPECT_FALSE(file.close()) << "closing a closed file is harmless";
}

TEST(BaseFile, ModesKeepTheirMeaning)
{
	temp_dir dir;
	const std::string path = dir / "data";
	write_raw(path, "abc");
	// One object serves all three modes in turn, so closing must leave it ready for another open.
	qarn_base_file file;

	ASSERT_FALSE(file.open(path, qarn_file_mode::APPEND));
	ASSERT_FALSE(file.seek_to(0));
	ASSERT_FALSE(file.write("de", 2));
	ASSERT_FALSE(file.close());
	EXPECT_EQ(read_raw(path), "abcde") << "an append goes to the end wherever the position was";

	ASSERT_FALSE(file.open(path, qarn_file_mode::READ_PLUS));
	ASSERT_FALSE(file.seek_to(1));
	ASSERT_FALSE(file.write("X", 1));
	ASSERT_FALSE(file.close());
	EXPECT_EQ(read_raw(path), "aXcde");

	// Nothing is written here: opening alone empties the file.
	ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE));
	ASSERT_FALSE(file.close());
	EXPECT_EQ(read_raw(path), "") << "WRITE truncates";
}

TEST(BaseFile, OffsetsBeyondTwoGigabytes)
{
	temp_dir dir;
	const std::string path = dir / "sparse";
	// This is 3221225472, above the 2147483647 that a signed 32-bit offset can hold. Seeking there
	// before writing leaves a hole, so the test need not write three gigabytes.
	const int64_t far = int64_t{3} << 30;
	qarn_base_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE_PLUS));
	ASSERT_FALSE(file.seek_to(far));
	ASSERT_FALSE(file.write("z", 1));
	EXPECT_EQ(file.get_size(), far + 1);
	// get_size left the position behind the 'z', so it has to be set back before the read.
	ASSERT_FALSE(file.seek_to(far));
	char byte = 0;
	ASSERT_FALSE(file.read(&byte, 1));
	EXPECT_EQ(byte, 'z');
}

TEST(BaseFile, OpenFailuresNameThePathAndTheSystemError)
{
	temp_dir dir;
	struct open_case {
		std::string path;
		qarn_file_mode mode;
		ret_code_t code;
		const char *error_text;
	};
	// A missing parent directory gives the same code as a missing file, even when opening for
	// writing. Other system errors, such as a directory in place of a file, give FAIL_OPEN_FILE.
	const open_case cases[] = {
		{dir / "missing", qarn_file_mode::READ, FAIL_MISS_FILE, "No such file or directory"},
		{dir / "no-dir/file", qarn_file_mode::WRITE, FAIL_MISS_FILE, "No such file or directory"},
		{dir.path(), qarn_file_mode::WRITE, FAIL_OPEN_FILE, "Is a directory"},
	};
	for (const auto &c : cases) {
		qarn_base_file file;
		ret_t ret = file.open(c.path, c.mode);
		EXPECT_EQ(ret_code(ret), c.code) << c.path;
		// The expected text ends at "errno=", so the number is left open and the wording of the
		// system error is checked apart from it.
		EXPECT_NE(message_of(ret).find("Failed opening '" + c.path + "' in mode '" +
					       get_file_mode_string(c.mode) + "': errno="),
			  std::string::npos)
			<< message_of(ret);
		EXPECT_NE(message_of(ret).find(c.error_text), std::string::npos) << message_of(ret);
		// The result records the function where it arose, which is the member open itself.
		EXPECT_STREQ(ret->get_ffl().func, "open");
		EXPECT_FALSE(file.is_open());
		EXPECT_EQ(file.get_path(), "");

		// A failed open does not block the next one.
		EXPECT_FALSE(file.open(dir / "other", qarn_file_mode::WRITE));
	}
}

TEST(BaseFile, SyncOfAClosedFile)
{
	qarn_base_file file;
	ret_t ret = file.sync();
	EXPECT_EQ(ret_code(ret), FAIL_NOT_READY);
	// Nothing follows the colon, as a file that was never opened has no path.
	EXPECT_EQ(message_of(ret), "trying to sync closed file: ");
}

TEST(BaseFile, SyncReportsADeviceThatCannotBeSynced)
{
	// /dev/null takes the data but cannot force it anywhere.
	qarn_base_file file;
	ASSERT_FALSE(file.open("/dev/null", qarn_file_mode::WRITE));
	ASSERT_FALSE(file.write("x", 1));
	ret_t ret = file.sync();
	// The code differs from the FAIL_NOT_READY of a closed file: this file is open, and it is the
	// device that refuses.
	EXPECT_EQ(ret_code(ret), FAIL);
	EXPECT_NE(message_of(ret).find("fsync of '/dev/null' failed"), std::string::npos) << message_of(ret);
}

TEST(BaseFile, ClosingAReadFileNeverFlushes)
{
	temp_dir dir;
	const std::string path = dir / "data";
	write_raw(path, "abc");
	qarn_base_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::READ));
	char byte;
	ASSERT_FALSE(file.read(&byte, 1));
	// With the descriptor gone, a flush would fail as well as the close.
	const int fd = descriptor_of(path);
	ASSERT_GE(fd, 0);
	::close(fd);
	ret_t ret = file.close();
	// One link means that only the close was reported; a flush attempt would have added a second.
	// Error 9 is EBADF, a bad file descriptor.
	ASSERT_EQ(ret_chain_length(ret), 1u) << ret_to_string(ret);
	EXPECT_NE(message_of(ret).find("Strange - fclose of '" + path + "' failed with errno=9"), std::string::npos)
		<< message_of(ret);
}

TEST(BaseFile, CloseReportsFlushAndCloseFailuresNewestFirst)
{
	temp_dir dir;
	const std::string path = dir / "data";
	qarn_base_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE));
	ASSERT_FALSE(file.write("abc", 3)) << "still in the stream's buffer";
	const int fd = descriptor_of(path);
	ASSERT_GE(fd, 0);
	::close(fd);

	// The three bytes can no longer reach the file, so the flush fails first and the close after
	// it. The later failure heads the chain and the flush is its cause.
	ret_t ret = file.close();
	ASSERT_EQ(ret_chain_length(ret), 2u) << ret_to_string(ret);
	EXPECT_NE(message_of(ret).find("Strange - fclose of '" + path + "'"), std::string::npos);
	EXPECT_NE(message_of(ret->get_cause()).find("Strange - fflush of '" + path + "' failed with errno=9"),
		  std::string::npos);
	EXPECT_NE(message_of(ret->get_cause()).find("Bad file descriptor"), std::string::npos);
	EXPECT_STREQ(ret->get_ffl().func, "close");
	// A failed close still leaves the object closed, so it is not tried again on a dead stream.
	EXPECT_FALSE(file.is_open());
}

TEST(BaseFile, ABadDescriptorClosesTheFile)
{
	temp_dir dir;
	const std::string path = dir / "data";
	write_raw(path, "abc");
	qarn_base_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::READ));
	const int fd = descriptor_of(path);
	ASSERT_GE(fd, 0);
	::close(fd);

	char buffer[3];
	ret_t ret = file.read(buffer, 3);
	EXPECT_EQ(ret_code(ret), FAIL_READ_FILE);
	EXPECT_EQ(message_of(ret), "fread filename: '" + path + "' Read 0/3 bytes errno: 9 'Bad file descriptor'");
	// Reaching the end of a file leaves it open, but a real read error closes it.
	EXPECT_FALSE(file.is_open());
	// The caller that goes on regardless gets a result, not a crash.
	EXPECT_EQ(ret_code(file.read(buffer, 3)), FAIL_NOT_READY);
	// Position -1 marks a closed file, as 0 would be a valid position.
	EXPECT_EQ(file.tell(), -1);
}

TEST(BaseFile, BrokenPreconditionsPanic)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The child runs the test from its start and never cleans up, so the
	// test makes no files of its own.
	const std::string path = "/dev/null";
	char byte = 0;

	// Each block runs in a child process, so the panic ends only that child. The results of open
	// are discarded because the message expected below already depends on the mode it set.
	EXPECT_DEATH(
		{
			qarn_base_file file;
			(void)file.open(path, qarn_file_mode::WRITE);
			(void)file.read(&byte, 1);
		},
		"Don't try to read a file you opened with qarn_file_mode::WRITE!");
	EXPECT_DEATH(
		{
			qarn_base_file file;
			(void)file.open(path, qarn_file_mode::READ);
			(void)file.write(&byte, 1);
		},
		"Don't try to write a file you opened with qarn_file_mode::READ!");
	EXPECT_DEATH(
		{
			qarn_base_file file;
			(void)file.open(path, qarn_file_mode::READ);
			(void)file.sync();
		},
		"Don't try to sync a file you opened with qarn_file_mode::READ!");
	EXPECT_DEATH(
		{
			qarn_base_file file;
			(void)file.open(path, qarn_file_mode::READ);
			(void)file.open(path, qarn_file_mode::READ);
		},
		"File already open '/dev/null'");
	EXPECT_DEATH(
		{
			qarn_base_file file;
			(void)file.open(path, qarn_file_mode::NONE);
		},
		"Invalid file mode");
}

using full_disk_base_file = qarn_test::full_disk_test;

TEST_F(full_disk_base_file, WritesThatDoNotFitAreReported)
{
	const std::string path = disk / "data";
	// The space is used up before the file is opened; opening still succeeds, and only data meets
	// the limit.
	disk.fill();
	qarn_base_file file;
	ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE));
	// Small writes sit in the stream's buffer; the space runs out on the way
	// to the device.
	ASSERT_FALSE(file.write("abc", 3));
	ret_t synced = file.sync();
	EXPECT_EQ(ret_code(synced), FAIL);
	EXPECT_NE(message_of(synced).find("No space left on device"), std::string::npos) << message_of(synced);

	// The failed sync did not close the file, so it still takes a small write into its buffer.
	ASSERT_FALSE(file.write("def", 3));
	ret_t closed = file.close();
	ASSERT_TRUE(closed) << "a close that lost data must not pass for success";
	// The whole chain is searched, since either the flush or the close may carry the system's
	// message.
	EXPECT_NE(ret_to_string(closed).find("No space left on device"), std::string::npos)
		<< ret_to_string(closed);

	// At 64 KiB the data does not fit in the stream's buffer, so the write itself meets the full
	// disk instead of a later sync or close.
	std::string big(64 * 1024, 'x');
	ASSERT_FALSE(file.open(path, qarn_file_mode::WRITE));
	ret_t written = file.write(big.data(), static_cast<int32_t>(big.size()));
	EXPECT_EQ(ret_code(written), FAIL_WRITE_FILE);
	// The text stops before the count, because how many bytes were taken is not fixed.
	EXPECT_NE(message_of(written).find("fwrite filename: '" + path + "' Wrote "), std::string::npos);
	EXPECT_NE(message_of(written).find("errno: 28 'No space left on device'"), std::string::npos)
		<< message_of(written);
}
