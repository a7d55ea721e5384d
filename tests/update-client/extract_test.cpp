/*
 * Checks the in-process archive reader against real tar output and against damaged or hand-built
 * bytes. Most tests put files under src, pack them into archive, call extract and then compare
 * target and the log lines that the shared fixture collects. Since target and those lines outlive
 * a call, a test that unpacks several times clears what could satisfy a later check. The last test
 * takes the other route, where an external tar program does the work and a script takes its place.
 */
#include "extract.h"
#include "fixture.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace vorn_test {
namespace {

namespace fs = std::filesystem;

class extract_test : public client_fixture {
protected:
	void SetUp() override
	{
		client_fixture::SetUp();
		fs::create_directories(src);
	}

	bool extract(const std::string &archive) { return vorn::extractArchiveFile(target, archive); }

	unsigned mode_of(const std::string &path)
	{
		struct stat st;
		EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
		// 07777 keeps the setuid, setgid and sticky bits in view, so the tool archived as 04755
		// passes for 0755 only if extraction dropped its setuid bit.
		return st.st_mode & 07777;
	}

	temp_dir work;
	std::string src = work / "src";
	std::string target = work / "target";
	std::string archive = work / "archive.tar";
};

TEST_F(extract_test, empty_stream_and_end_blocks_alone_unpack_nothing)
{
	write_text(archive, "");
	EXPECT_TRUE(extract(archive));
	run_ok({"tar", "-cf", archive, "-T", "/dev/null"});
	EXPECT_TRUE(extract(archive));
	// fs::is_empty throws for a missing path, so this also shows that extract creates target when
	// there is nothing to unpack.
	EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(extract_test, files_directories_modes_and_long_names)
{
	// The path is 2 + 120 + 1 + 90 = 213 characters, more than the 100 bytes of a tar header's
	// name field, so both formats have to carry it in an extra record.
	const std::string deep = "d/" + std::string(120, 'n') + "/" + std::string(90, 'f');
	write_text(src + "/" + deep, "deep content");
	write_text(src + "/d/tool.sh", "#!/bin/sh\n", 04755);
	chmod((src + "/d").c_str(), 0750);
	for (const std::string format : {"gnu", "pax"}) {
		fs::remove_all(target);
		lines.clear();
		run_ok({"tar", "--format=" + format, "-cf", archive, "-C", src, "d"});
		ASSERT_TRUE(extract(archive)) << format << all_lines();
		EXPECT_EQ(read_text(target + "/" + deep), "deep content") << format;
		EXPECT_EQ(mode_of(target + "/d"), 0750u) << format;
		EXPECT_EQ(mode_of(target + "/d/tool.sh"), 0755u) << format;
		EXPECT_TRUE(logged("Creating directory : " + target + "/d/")) << format;
		EXPECT_TRUE(logged("Untarring : " + target + "/d/tool.sh")) << format;
	}
}

TEST_F(extract_test, a_file_whose_directory_was_not_archived_fails)
{
	write_text(src + "/a/b", "x");
	// Only a/b is named, so the archive has no entry for a, and the reader does not make up the
	// missing parent.
	run_ok({"tar", "-cf", archive, "-C", src, "a/b"});
	EXPECT_FALSE(extract(archive));
}

TEST_F(extract_test, names_that_leave_the_target_are_refused)
{
	write_text(work / "evil", "evil");
	fs::create_directories(src + "/sub");
	run_ok({"tar", "-cf", archive, "-P", "-C", src + "/sub", "../../evil"});
	EXPECT_FALSE(extract(archive));
	EXPECT_TRUE(logged("entry name with \"..\" refused"));
	EXPECT_EQ(read_text(work / "evil"), "evil");

	run_ok({"tar", "-cf", archive, "-P", work / "evil"});
	fs::remove_all(target);
	EXPECT_FALSE(extract(archive));
	EXPECT_TRUE(logged("absolute entry name refused"));
}

TEST_F(extract_test, links_are_skipped_and_never_followed)
{
	fs::create_directories(work / "outside");
	fs::create_symlink(work / "outside", src + "/link");
	write_text(src + "/file", "plain");
	run_ok({"tar", "-cf", archive, "-C", src, "link", "file"});
	EXPECT_TRUE(extract(archive));
	EXPECT_TRUE(logged("Unable to untar type : 2 in file " + target + "/link"));
	EXPECT_FALSE(exists(target + "/link"));
	EXPECT_EQ(read_text(target + "/file"), "plain");

	// A link already in the target is not a way out either.
	fs::create_symlink(work / "outside", target + "/link");
	fs::remove(src + "/link");
	write_text(src + "/link/passwd", "owned");
	run_ok({"tar", "-cf", archive, "-C", src, "link/passwd"});
	EXPECT_FALSE(extract(archive));
	fs::remove(target + "/link");
	fs::create_directories(target + "/link");
	// Now the directory is real and the last component is the link. It points to a file that does
	// not exist, so an open that followed it would create outside/passwd.
	fs::create_symlink(work / "outside/passwd", target + "/link/passwd");
	EXPECT_FALSE(extract(archive));
	EXPECT_FALSE(exists(work / "outside/passwd"));
}

TEST_F(extract_test, truncated_or_corrupt_archives_fail)
{
	write_text(src + "/big", std::string(5000, 'b'));
	run_ok({"tar", "-cf", archive, "-C", src, "big"});
	const std::string whole = read_text(archive);

	// 3000 bytes hold the 512-byte header and 2488 of the 5000 data bytes; the cut at 300 below
	// ends inside the header itself.
	write_text(archive, whole.substr(0, 3000));
	EXPECT_FALSE(extract(archive));
	EXPECT_TRUE(logged("unexpected EOF"));

	write_text(archive, whole.substr(0, 300));
	EXPECT_FALSE(extract(archive));

	std::string corrupt = whole;
	// Byte 10 lies in the name field, behind the name and its NUL, so the checksum is what gives
	// the change away.
	corrupt[10] ^= 0x55;
	write_text(archive, corrupt);
	EXPECT_FALSE(extract(archive));
	EXPECT_TRUE(logged("invalid tar header"));
}

// A ustar header block with its checksum; size_field is the raw 12 bytes.
std::string tar_header(const std::string &name, const std::string &size_field, char type)
{
	std::string block(512, '\0');
	block.replace(0, name.size(), name);
	block.replace(100, 8, "0000644", 8);
	block.replace(124, 12, size_field);
	block[156] = type;
	block.replace(257, 8, std::string("ustar  \0", 8));
	// The checksum is summed with its own field read as eight spaces. Afterwards six octal digits
	// and a NUL replace seven of them, and the last space stays.
	block.replace(148, 8, "        ");
	unsigned sum = 0;
	for (const char c : block)
		sum += static_cast<unsigned char>(c);
	char checksum[8];
	std::snprintf(checksum, sizeof(checksum), "%06o", sum);
	block.replace(148, 7, checksum, 7);
	return block;
}

TEST_F(extract_test, a_size_the_reader_cannot_skip_is_refused_before_anything_hides_in_it)
{
	// GNU base-256 size 2^63-1-100: skipping it with its padding wrapped the
	// count, and the next header was read from inside the skipped data.
	std::string size_field(12, '\0');
	size_field[0] = static_cast<char>(0x80);
	uint64_t size = (uint64_t{1} << 63) - 1 - 100;
	// Fills bytes 11 down to 4, lowest byte of the size first: 0x7fffffffffffff9b puts 0x9b in
	// byte 11 and 0x7f in byte 4. Bytes 1 to 3 stay zero, and the 0x80 in byte 0 marks the number
	// as binary.
	for (int i = 11; i > 3; --i, size >>= 8)
		size_field[i] = static_cast<char>(size & 0xff);
	const std::string hidden = tar_header("smuggled", std::string("00000000004\0", 12), '0') + "evil" +
				   std::string(508, '\0');
	write_text(archive, tar_header("outer", size_field, '7') + hidden + std::string(1024, '\0'));
	EXPECT_FALSE(extract(archive));
	EXPECT_FALSE(exists(target + "/smuggled"));
	EXPECT_TRUE(logged("entry size too large"));
}

TEST_F(extract_test, compressed_packages_by_name)
{
	write_text(src + "/header", "{}");
	const struct {
		std::string name;
		std::string option;
	} kinds[] = {{"p.tar.gz", "-czf"}, {"p.tgz", "-czf"}, {"p.tar.bz2", "-cjf"}, {"p.tar.xz", "-cJf"}};
	for (const auto &kind : kinds) {
		fs::remove_all(target);
		run_ok({"tar", kind.option, work / kind.name, "-C", src, "header"});
		EXPECT_TRUE(extract(work / kind.name)) << kind.name;
		EXPECT_EQ(read_text(target + "/header"), "{}") << kind.name;

		const std::string whole = read_text(work / kind.name);
		write_text(work / kind.name, whole.substr(0, whole.size() / 2));
		EXPECT_FALSE(extract(work / kind.name)) << kind.name;
	}
	run_ok({"tar", "-cf", work / "p.TAR", "-C", src, "header"});
	EXPECT_FALSE(extract(work / "p.TAR"));
	EXPECT_TRUE(logged("Unsupported tar archive " + (work / "p.TAR")));
}

TEST_F(extract_test, tar_program_gets_the_option_for_the_name)
{
	// The script writes down one environment variable and its arguments and unpacks nothing, so
	// the /pkg files need not exist. The leading 1 in the expected lines is the variable's value;
	// the refused .TAR name leaves no line.
	root.script("bin/tar", "echo \"$EXTRACT_UNSAFE_SYMLINKS $@\" >> " + (root / "tar-calls"));
	EXPECT_TRUE(vorn::extractTarFile(target, "/pkg/update.tar.gz"));
	EXPECT_TRUE(vorn::extractTarFile(target, "/pkg/update.tgz"));
	EXPECT_TRUE(vorn::extractTarFile(target, "/pkg/update.tar.bz2"));
	EXPECT_TRUE(vorn::extractTarFile(target, "/pkg/update.tar.xz"));
	EXPECT_TRUE(vorn::extractTarFile(target, "/pkg/update.tar"));
	EXPECT_FALSE(vorn::extractTarFile(target, "/pkg/update.TAR"));
	EXPECT_EQ(read_text(root / "tar-calls"), "1 -xzf /pkg/update.tar.gz -C " + target + "\n" +
							"1 -xzf /pkg/update.tgz -C " + target + "\n" +
							"1 -xjf /pkg/update.tar.bz2 -C " + target + "\n" +
							"1 -xJf /pkg/update.tar.xz -C " + target + "\n" +
							"1 -xf /pkg/update.tar -C " + target + "\n");
}

} // namespace
} // namespace vorn_test
