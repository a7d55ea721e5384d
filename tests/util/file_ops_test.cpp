/*
 * Runs the whole-file helpers on real files: opening, stat, replacing, reading, copying and
 * unlinking. Most tests make a temporary directory, prepare files with write_raw, call a helper
 * and check the outcome with read_raw, so the helpers do not vouch for one another. A ret_t that
 * tests true is a failure, which is why success is written as ASSERT_FALSE; its code and text are
 * compared through ret_code and message_of. The write tests also list the directory to see what
 * became of the temporary file. The full-disk tests fill the disk before the call that is meant to
 * fail.
 */
#include "util/file_ops.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace qarn;
using qarn_test::exists;
using qarn_test::message_of;
using qarn_test::read_raw;
using qarn_test::temp_dir;
using qarn_test::write_raw;

namespace {

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Names in directory, sorted.
std::vector<std::string> names_in(const std::string &directory)
{
	std::vector<std::string> names;
	DIR *dir = opendir(directory.c_str());
	// A directory that cannot be opened gives the same empty list as an empty one, so comparing it
	// with expected names still fails.
	if (dir == nullptr)
		return names;
	while (const dirent *entry = readdir(dir)) {
		const std::string name = entry->d_name;
		if (name != "." && name != "..")
			names.push_back(name);
	}
	closedir(dir);
	// readdir promises no order, while the tests compare with lists written in byte order.
	std::sort(names.begin(), names.end());
	return names;
}

using names = std::vector<std::string>;

} // namespace

TEST(LargeFile, OpenAndStat)
{
	temp_dir dir;
	write_raw(dir / "f", "abc");
	FILE *file = qarn_fopen((dir / "f").c_str(), "rb");
	ASSERT_NE(file, nullptr);
	std::fclose(file);
	EXPECT_EQ(qarn_fopen((dir / "missing").c_str(), "rb"), nullptr);

	struct stat64 stats;
	EXPECT_EQ(qarn_stat(dir / "f", &stats), 0);
	EXPECT_EQ(stats.st_size, 3);
	EXPECT_EQ(qarn_stat(dir / "missing", &stats), -1);
}

TEST(WriteFileFromString, CreatesAndReplacesWholeFiles)
{
	temp_dir dir;
	const std::string path = dir / "state";
	// The contents get shorter on purpose: 21 bytes or so, then 4, then none, so a tail left from
	// the previous round would show. The explicit length keeps the NUL inside the second one;
	// without it the string would end at "v2".
	for (const std::string &data : {std::string("first version, longer"), std::string("v2\0x", 4), std::string()}) {
		ret_t ret = write_file_from_string(path, data);
		ASSERT_FALSE(ret) << ret_to_string(ret);
		EXPECT_EQ(read_raw(path), data);
		EXPECT_EQ(names_in(dir.path()), names{"state"});
	}
}

TEST(WriteFileFromString, ATemporaryLeftByACrashIsNotInTheWay)
{
	temp_dir dir;
	const std::string path = dir / "state";
	write_raw(path, "old");
	// The name is exactly the target plus ".tmp". The writer must neither trip over this file nor
	// take its garbage for data, and the listing below shows that it stays where it was.
	write_raw(path + ".tmp", "half-written garbage from before a power cut");
	ASSERT_FALSE(write_file_from_string(path, "new"));
	EXPECT_EQ(read_raw(path), "new");
	// The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
	EXPECT_EQ(names_in(dir.path()), (names{"state", "state.tmp"}));
}

TEST(WriteFileFromString, ConcurrentWritersOfOneFileEachReplaceItWhole)
{
	temp_dir dir;
	const std::string path = dir / "state";
	// Letter and length both differ, so a mixture of the two writers, or one's data with the
	// other's tail, equals neither string.
	const std::string contents[] = {std::string(50000, 'a'), std::string(70000, 'b')};
	// One list per thread, so that the writers can record failures without a lock.
	std::vector<std::string> failures[2];
	{
		std::vector<std::thread> writers;
		// w is captured by value because the loop changes it while the threads run. The rest is
		// captured by reference and outlives them, since they are joined before the block ends.
		for (int w = 0; w < 2; ++w)
			writers.emplace_back([&, w] {
				for (int i = 0; i < 40; ++i)
					if (ret_t ret = write_file_from_string(path, contents[w]))
						failures[w].push_back(message_of(ret));
			});
		for (auto &writer : writers)
			writer.join();
	}
	// The streamed text is evaluated only when the expectation fails, so front() is not called on
	// an empty list.
	EXPECT_TRUE(failures[0].empty()) << failures[0].front();
	EXPECT_TRUE(failures[1].empty()) << failures[1].front();
	const std::string last = read_raw(path);
	EXPECT_TRUE(last == contents[0] || last == contents[1]) << last.size();
	EXPECT_EQ(names_in(dir.path()), names{"state"});
}

TEST(WriteFileFromString, FailuresNameThePathAndLeaveNoTemporary)
{
	temp_dir dir;
	ret_t missing_dir = write_file_from_string(dir / "no-dir/state", "x");
	EXPECT_EQ(ret_code(missing_dir), FAIL_OPEN_FILE);
	// The slash binds tighter than the plus, so the path is put together before it is added to the
	// text. The message names the temporary file, whose name goes on after ".tmp.".
	EXPECT_TRUE(contains(message_of(missing_dir), "Failed to open '" + dir / "no-dir/state.tmp."))
		<< message_of(missing_dir);
	EXPECT_TRUE(contains(message_of(missing_dir), "' to write")) << message_of(missing_dir);
	EXPECT_TRUE(contains(message_of(missing_dir), "No such file or directory")) << message_of(missing_dir);

	// A directory in the way: the data is written but cannot take its place.
	ASSERT_EQ(mkdir((dir / "taken").c_str(), 0755), 0);
	// The file inside shows afterwards that the directory was neither replaced nor emptied.
	write_raw(dir / "taken/inside", "kept");
	ret_t taken = write_file_from_string(dir / "taken", "x");
	EXPECT_EQ(ret_code(taken), FAIL_RENAME);
	EXPECT_TRUE(contains(message_of(taken), " to '" + dir.path() + "/taken'")) << message_of(taken);
	// The temporary was fully written before the rename failed, so it must have been removed
	// again.
	EXPECT_EQ(names_in(dir.path()), names{"taken"});
	EXPECT_EQ(read_raw(dir / "taken/inside"), "kept");
}

using full_disk_write_file = qarn_test::full_disk_test;

TEST_F(full_disk_write_file, TheOldFileSurvivesAndTheFailureIsReported)
{
	const std::string path = disk / "state";
	ASSERT_FALSE(write_file_from_string(path, "old state"));
	// The old state has to be stored before this, as afterwards there is no room for it.
	disk.fill();

	ret_t ret = write_file_from_string(path, std::string(8192, 'n'));
	EXPECT_EQ(ret_code(ret), FAIL_WRITE_FILE);
	EXPECT_TRUE(contains(message_of(ret), "Failed to write data  to '" + path + ".tmp.")) << message_of(ret);
	EXPECT_TRUE(contains(message_of(ret), "No space left on device"));
	EXPECT_EQ(read_raw(path), "old state");
	// Only the file made by fill() and the old state remain; a part-written temporary would be a
	// third name.
	EXPECT_EQ(names_in(disk.path()), (names{"filler", "state"}));
}

TEST(ReadFileToString, WholeFiles)
{
	temp_dir dir;
	const std::string contents[] = {std::string(), std::string("a\0b\n", 4), std::string(100000, 'z')};
	for (const auto &content : contents) {
		write_raw(dir / "f", content);
		// A non-empty start shows that the content replaces out instead of being added to it, and
		// that an empty file clears it.
		std::string out = "stale";
		ASSERT_FALSE(read_file_to_string(dir / "f", out));
		EXPECT_EQ(out, content);
	}
}

TEST(ReadFileToString, UnreadableFilesAreFailuresAndLeaveOutAlone)
{
	temp_dir dir;
	struct failing {
		std::string path;
		ret_code_t code;
		std::string message_part;
	};
	// Each case gives a path, the expected code and a part of the message. The directory and the
	// device both fail as not regular files; /dev/zero has no end, so a reader that simply read on
	// would not return.
	const failing cases[] = {
		{dir / "missing", FAIL_OPEN_FILE, "Failed to open '" + dir / "missing" + "': errno=2 (No such file"},
		// Opens fine but has no size to read.
		{dir.path(), FAIL_READ_FILE, "'" + dir.path() + "': not a regular file"},
		{"/dev/zero", FAIL_READ_FILE, "'/dev/zero': not a regular file"},
	};
	for (const auto &c : cases) {
		std::string out = "untouched";
		ret_t ret = read_file_to_string(c.path, out);
		EXPECT_EQ(ret_code(ret), c.code) << c.path;
		EXPECT_TRUE(contains(message_of(ret), c.message_part)) << message_of(ret);
		// The failure must have been raised in read_file_to_string itself and not in some function
		// it calls.
		EXPECT_STREQ(ret->get_ffl().func, "read_file_to_string");
		EXPECT_EQ(out, "untouched");
	}
}

TEST(ReadFileToStringWithSeparator, LinesEachFollowedByTheSeparator)
{
	temp_dir dir;
	struct lines_case {
		std::string content;
		std::string separator;
		std::string expected;
	};
	// A final line without a newline counts as a line, so "a\nb" and "a\nb\n" give the same
	// "a,b,". A lone newline is one empty line and gives one separator, while an empty file gives
	// none. Carriage returns and NULs are kept as ordinary bytes.
	const lines_case cases[] = {
		{"a\nb", ",", "a,b,"},
		{"a\nb\n", ",", "a,b,"},
		{"", ",", ""},
		{"\n", ",", ","},
		{"a\r\nb", "|", "a\r|b|"},
		{"one\n\nthree\n", " / ", "one /  / three / "},
		{std::string("n\0l\n", 4), ";", std::string("n\0l;", 4)},
	};
	for (const auto &c : cases) {
		write_raw(dir / "lines", c.content);
		std::string out = "stale";
		ASSERT_FALSE(read_file_to_string_with_separator(dir / "lines", c.separator, out));
		EXPECT_EQ(out, c.expected) << c.content;
	}
}

TEST(ReadFileToStringWithSeparator, FailuresAreReported)
{
	temp_dir dir;
	std::string out = "untouched";
	ret_t missing = read_file_to_string_with_separator(dir / "missing", ",", out);
	// This function reports a file it cannot open as plain FAIL, where read_file_to_string gives
	// FAIL_OPEN_FILE.
	EXPECT_EQ(ret_code(missing), FAIL);
	EXPECT_TRUE(contains(message_of(missing), "Failed to open '" + dir / "missing" + "'"));

	// A read error must not pass for an empty file.
	ret_t directory = read_file_to_string_with_separator(dir.path(), ",", out);
	EXPECT_EQ(ret_code(directory), FAIL_READ_FILE);
	EXPECT_TRUE(contains(message_of(directory), "Is a directory")) << message_of(directory);
	EXPECT_EQ(out, "untouched");
}

TEST(CopyFile, CopiesWholeFilesOverWhatWasThere)
{
	temp_dir dir;
	// The sizes cover nothing, a single byte, whole blocks of 4096 and 8192, and 10000, which
	// leaves a remainder of 1808 after 8192.
	for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{8192}, size_t{10000}}) {
		std::string content(size, '\0');
		// 31 is odd, so the low byte runs through all 256 values before it repeats, and the larger
		// files hold NULs and newlines too.
		for (size_t i = 0; i < size; ++i)
			content[i] = static_cast<char>(i * 31);
		write_raw(dir / "source", content);
		// The old copy is longer than any of the sources, so a copy that did not cut it off would
		// end in 'o' bytes.
		write_raw(dir / "copy", std::string(20000, 'o'));
		// The destination comes first and the source second.
		ASSERT_FALSE(qarn_copy_file(dir / "copy", dir / "source")) << size;
		EXPECT_EQ(read_raw(dir / "copy"), content) << size;
	}
}

TEST(CopyFile, FailuresAreReported)
{
	temp_dir dir;
	write_raw(dir / "source", "data");

	ret_t missing = qarn_copy_file(dir / "copy", dir / "missing");
	EXPECT_EQ(ret_code(missing), FAIL_ACCESS_DENIED);
	// rfind with position 0 can match only at the very start, so this asks whether the message
	// begins with the path.
	EXPECT_EQ(message_of(missing).rfind(dir / "missing", 0), 0u) << message_of(missing);
	// A missing source must be noticed before the destination is created.
	EXPECT_FALSE(exists(dir / "copy"));

	ret_t no_dir = qarn_copy_file(dir / "no-dir/copy", dir / "source");
	EXPECT_EQ(ret_code(no_dir), FAIL_WRITE_FILE);
	EXPECT_EQ(message_of(no_dir).rfind(dir / "no-dir/copy", 0), 0u) << message_of(no_dir);

	// A source that opens but cannot be read must not make an empty copy pass.
	ret_t unreadable = qarn_copy_file(dir / "copy", dir.path());
	EXPECT_EQ(ret_code(unreadable), FAIL_READ_FILE);
	EXPECT_TRUE(contains(message_of(unreadable), "Failed to read '" + dir.path() + "'"));
	EXPECT_TRUE(contains(message_of(unreadable), "Is a directory"));
}

using full_disk_copy_file = qarn_test::full_disk_test;

TEST_F(full_disk_copy_file, ACopyThatDoesNotFitIsReported)
{
	temp_dir outside;
	// A small copy could sit in a buffer and fail only when it is flushed, while a large one is
	// more likely to fail during the writing; both must be reported.
	for (size_t size : {size_t{100}, size_t{100000}}) {
		// The source is kept off the full disk, where there would be no room for it.
		write_raw(outside / "source", std::string(size, 's'));
		disk.fill();
		ret_t ret = qarn_copy_file(disk / "copy", outside / "source");
		ASSERT_TRUE(ret) << size << " bytes cannot fit on a full disk";
		EXPECT_TRUE(contains(message_of(ret), "No space left on device")) << message_of(ret);
		EXPECT_TRUE(contains(message_of(ret), disk / "copy")) << message_of(ret);
	}
}

TEST(CheckedUnlink, Results)
{
	temp_dir dir;
	write_raw(dir / "file", "x");
	ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);

	// This must come before the table below, whose second case expects the same file to be gone
	// already.
	EXPECT_FALSE(checked_unlink(dir / "file"));
	EXPECT_FALSE(exists(dir / "file"));

	struct unlink_case {
		std::string path;
		ret_code_t code;
		std::string message_start;
	};
	// An empty name is refused with a message of its own. A missing file has its own code,
	// FAIL_MISS_FILE, so a caller can tell it from other failures such as the directory, which
	// gives plain FAIL.
	const unlink_case cases[] = {
		{"", FAIL, "Unlink of '' failed - no filename"},
		{dir / "file", FAIL_MISS_FILE, "Unlink of '" + dir / "file" + "' failed: errno=ENOENT"},
		{dir / "sub", FAIL, "Unlink of '" + dir / "sub" + "' failed: errno=21 (Is a directory)"},
	};
	for (const auto &c : cases) {
		ret_t ret = checked_unlink(c.path);
		EXPECT_EQ(ret_code(ret), c.code) << c.path;
		EXPECT_EQ(message_of(ret).rfind(c.message_start, 0), 0u) << message_of(ret);
		EXPECT_STREQ(ret->get_ffl().func, "checked_unlink");
	}
	EXPECT_TRUE(exists(dir / "sub"));
}
