/*
 * Builds collection files byte by byte and holds the encoder, the parser and the file writer
 * against them. The helpers compose the layout without calling the encoder, so an error shared by
 * encoder and parser would still show. Bad headers must end in a refusal with a code and message,
 * while missing or malformed records only shorten the list and raise the unreadable count. The
 * last tests use real files in a scratch directory, including one whose writing process is killed.
 */
#include "qarn/collection/collection_file.h"

#include "qarn/util/base64.h"
#include "util/file_ops.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qarn::test {
namespace {

// Lowest byte first whatever the host's byte order: 0xA1B2C3D4 becomes D4 C3 B2 A1.
std::string le32(uint32_t v)
{
	return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
		static_cast<char>(v >> 24)};
}

// Pads the text with zeros to the fixed record size, 129 bytes without extra. The text has to be
// shorter than that to keep its terminator: "t2" gives 2 letters and 127 zeros.
std::string record(const std::string &text, size_t extra = 0)
{
	std::string r = text;
	r.resize(qarn_track_id::ID_SIZE + extra, '\0');
	return r;
}

// Four magic bytes and four 32-bit fields, 20 bytes in all. The casts keep the bit pattern of
// negative values, so a count of -1 is written as FF FF FF FF.
std::string header_bytes(int32_t version, int32_t count, int32_t provider, uint32_t snapshot)
{
	return "PLST" + le32(static_cast<uint32_t>(version)) + le32(static_cast<uint32_t>(count)) +
	       le32(static_cast<uint32_t>(provider)) + le32(snapshot);
}

std::vector<std::string> texts_of(const collection_file_contents &c)
{
	std::vector<std::string> out;
	for (const auto &id : c.ids)
		out.emplace_back(id.view());
	return out;
}

// Owns a fresh directory and removes it with everything in it on destruction, so files left behind
// by a killed writer go too.
class scratch_dir {
public:
	scratch_dir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "collection_file_XXXXXX").string();
		// mkdtemp replaces the six X in the buffer itself, so the path is stored only after the
		// call.
		EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
		path_ = pattern;
	}
	~scratch_dir() { std::filesystem::remove_all(path_); }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

TEST(CollectionFile, WritesVersion29ByteForByte)
{
	const std::vector<qarn_track_id> ids{qarn_track_id("zidu:track:1"), qarn_track_id("t2")};
	const std::string expected = header_bytes(29, 2, 3, 0xA1B2C3D4u) + record("zidu:track:1") + record("t2");
	EXPECT_EQ(encode_collection_file(3, 0xA1B2C3D4u, ids), expected);
	EXPECT_EQ(expected.substr(0, 4), "PLST");
	EXPECT_EQ(expected.size(), 20u + 2 * 129u);
}

TEST(CollectionFile, ReadsVersions27To29AndComputesTheHashes)
{
	for (int32_t version : {27, 28, 29}) {
		SCOPED_TRACE(version);
		// Version 28 records are 137 bytes long instead of 129. A parser using one size for all
		// versions would start the second record at the wrong offset.
		const size_t extra = version == 28 ? 8 : 0;
		std::string bytes = header_bytes(version, 2, 5, 77) + record("a", extra) + record("bb", extra);
		if (extra)
			bytes[20 + 129] = 'X'; // the extra bytes carry nothing we read
		collection_file_contents c;
		ASSERT_FALSE(parse_collection_file(bytes, "p", 5, c));
		EXPECT_EQ(texts_of(c), (std::vector<std::string>{"a", "bb"}));
		EXPECT_EQ(c.ids[1].get_hash(), qarn_track_id("bb").get_hash());
		EXPECT_EQ(c.header.snapshot_hash, 77u);
		EXPECT_EQ(c.unreadable, 0);
	}
}

TEST(CollectionFile, FileNameIsUrlSafeBase64WithPadding)
{
	// Lengths 1 and 2 mod 3 get padding; "?>" lands on a URL-safe letter.
	EXPECT_EQ(collection_file_name("abc"), "qarn_collection_YWJj.pl");
	EXPECT_EQ(collection_file_name("ab"), "qarn_collection_YWI=.pl");
	EXPECT_EQ(collection_file_name("a"), "qarn_collection_YQ==.pl");
	// The bytes 61 3F 3E end in the six bits 111110, which is 62: '+' in standard Base64 and '-'
	// in the URL-safe alphabet.
	EXPECT_EQ(collection_file_name("a?>b~"), "qarn_collection_YT8-Yn4=.pl");
}

// The message is searched for as a part of the reported text, so a row may quote just its start.
struct damaged_case {
	const char *what;
	std::string bytes;
	ret_code_t code;
	const char *message;
};

TEST(CollectionFile, RefusesDamagedAndForeignFiles)
{
	const std::string good = header_bytes(29, 1, 5, 1) + record("t");
	const std::vector<damaged_case> cases{
		{"empty", "", FAIL_BAD_DATA, "File truncated, deleting: filename='p'"},
		{"short header", good.substr(0, 19), FAIL_BAD_DATA, "File truncated"},
		{"bad magic", "PLSX" + good.substr(4), FAIL_BAD_DATA,
		 "Not a collection data file, magic number mismatch: 'p'. Deleting."},
		{"version 30", header_bytes(30, 0, 5, 0), FAIL_MISS_FILE,
		 "Wrong collection version: 30 (should have 27 <> 29). Deleting file 'p'."},
		{"version 26", header_bytes(26, 0, 5, 0), FAIL_MISS_FILE, "Wrong collection version: 26"},
		{"other provider", header_bytes(29, 0, 2, 0), FAIL_BAD_DATA, "Engine mismatch header: 2, db: 5. Deleting p."},
		{"negative count", header_bytes(29, -1, 5, 0), FAIL_BAD_DATA, "Negative track count -1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		collection_file_contents out;
		const ret_t ret = parse_collection_file(c.bytes, "p", 5, out);
		ASSERT_TRUE(ret);
		EXPECT_EQ(ret->get_code(), c.code);
		EXPECT_NE(ret->get_message().find(c.message), std::string::npos) << ret->get_message();
		// A refused file must not hand over part of a list.
		EXPECT_TRUE(out.ids.empty());
	}
}

// Every prefix of a small file is either refused (short header) or reads the
// whole records it holds, counting the rest as unreadable.
TEST(CollectionFile, EveryTruncationIsRefusedOrReadsTheWholeRecords)
{
	// Versions 28 and 29 cover both record sizes.
	for (int32_t version : {28, 29}) {
		const size_t rec = version == 28 ? 137 : 129;
		const std::string full = header_bytes(version, 3, 5, 9) + record("one", rec - 129) +
					 record("two", rec - 129) + record("three", rec - 129);
		for (size_t len = 0; len <= full.size(); ++len) {
			SCOPED_TRACE(testing::Message() << "version " << version << " length " << len);
			collection_file_contents out;
			const ret_t ret = parse_collection_file(std::string_view(full).substr(0, len), "p", 5, out);
			if (len < 20) {
				ASSERT_TRUE(ret);
				EXPECT_EQ(ret->get_code(), FAIL_BAD_DATA);
				continue;
			}
			ASSERT_FALSE(ret);
			// For version 29 and 300 bytes, (300 - 20) / 129 gives 2 whole records, so 1 of the 3
			// announced is unreadable.
			const size_t whole = (len - 20) / rec;
			EXPECT_EQ(out.ids.size(), whole);
			EXPECT_EQ(out.unreadable, 3 - static_cast<int32_t>(whole));
		}
	}
}

TEST(CollectionFile, CountBeyondTheFileReservesOnlyWhatTheBytesHold)
{
	const std::string bytes = header_bytes(29, 0x7FFFFFFF, 5, 0) + record("only");
	collection_file_contents out;
	ASSERT_FALSE(parse_collection_file(bytes, "p", 5, out));
	EXPECT_EQ(texts_of(out), std::vector<std::string>{"only"});
	// The count in the header is not to be trusted for allocation: the 129 bytes after it can hold
	// only one record.
	EXPECT_LE(out.ids.capacity(), 1u);
	EXPECT_EQ(out.unreadable, 0x7FFFFFFF - 1);
}

TEST(CollectionFile, RecordWithoutTerminatorIsUnreadable)
{
	// The first record is 129 letters with no zero byte. It is counted and skipped, and reading
	// goes on at the next record.
	const std::string bytes = header_bytes(29, 2, 5, 0) + std::string(129, 'x') + record("ok");
	collection_file_contents out;
	ASSERT_FALSE(parse_collection_file(bytes, "p", 5, out));
	EXPECT_EQ(texts_of(out), std::vector<std::string>{"ok"});
	EXPECT_EQ(out.unreadable, 1);
}

TEST(CollectionFile, WriteReplacesTheFileWhole)
{
	scratch_dir dir;
	const std::string path = dir / collection_file_name("c1");
	const std::vector<qarn_track_id> ids{qarn_track_id("x"), qarn_track_id("y")};
	ASSERT_FALSE(write_collection_file(path, 5, 42, ids));
	std::string bytes;
	ASSERT_FALSE(read_file_to_string(path, bytes));
	EXPECT_EQ(bytes, encode_collection_file(5, 42, ids));

	// The parent directory does not exist, so the write fails; the error names the operation and
	// keeps the underlying one as its cause.
	const ret_t ret = write_collection_file(dir / "missing/dir/f.pl", 5, 42, ids);
	ASSERT_TRUE(ret);
	EXPECT_NE(ret->get_message().find("Error writing to"), std::string::npos);
	EXPECT_TRUE(ret->get_cause());
}

// A writer killed at any moment leaves a file that reads whole: the old list
// or the new one.
TEST(CollectionFile, KillDuringWritesAlwaysLeavesAReadableFile)
{
	scratch_dir dir;
	const std::string path = dir / collection_file_name("killed");
	// The two lists differ in length and are written with different snapshot hashes, 1 and 2, so a
	// mixture of both can be recognised.
	std::vector<qarn_track_id> small{qarn_track_id("s")};
	std::vector<qarn_track_id> large;
	for (int i = 0; i < 2000; ++i)
		large.emplace_back("track-" + std::to_string(i));
	// Gives the first round something to read if the child is killed before its first write
	// completes.
	ASSERT_FALSE(write_collection_file(path, 5, 1, small));

	// The fixed seed repeats the delays, but the exact moment of each kill still depends on
	// scheduling.
	std::mt19937 rng(1234);
	for (int round = 0; round < 20; ++round) {
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			for (uint32_t n = 0;; ++n) {
				const bool big = n % 2 == 0;
				// A failing child leaves through _exit, which runs no destructors, so it cannot
				// remove the scratch directory the parent is still using.
				if (write_collection_file(path, 5, big ? 2 : 1, big ? large : small))
					::_exit(3);
			}
		}
		::usleep(std::uniform_int_distribution<useconds_t>(200, 20000)(rng));
		::kill(child, SIGKILL);
		int status = 0;
		// Waiting for the child ensures that nothing writes any more when the file is read.
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own: " << status;

		std::string bytes;
		ASSERT_FALSE(read_file_to_string(path, bytes));
		collection_file_contents out;
		ASSERT_FALSE(parse_collection_file(bytes, path, 5, out));
		EXPECT_EQ(out.unreadable, 0) << "round " << round;
		// Either list is acceptable; the hash in the header tells which one to expect.
		const size_t expected = out.header.snapshot_hash == 2 ? large.size() : small.size();
		EXPECT_EQ(out.ids.size(), expected) << "round " << round;
	}
}

} // namespace
} // namespace qarn::test
