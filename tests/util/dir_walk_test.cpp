/*
 * Checks walking, listing and removing directories on real trees built in temporary directories.
 * The walkers hand each entry to a callback, chain the failures it returns into one result, and
 * stop the current directory when the callback clears its go_on flag. An empty ret_t means
 * success, so EXPECT_FALSE around a call demands that nothing went wrong. Removal depends on what
 * the walk tests establish: contents come before their directory, and links are not followed.
 */
#include "util/dir_walk.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace qarn;
using qarn_test::exists;
using qarn_test::temp_dir;
using qarn_test::write_raw;

namespace {

// ASSERT macros need a function returning void. A failure here leaves only this helper; the test
// that called it carries on.
void make_dir(const std::string &path)
{
	ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// The system returns directory entries in no fixed order, so listings are sorted before they are
// compared.
std::vector<std::string> sorted(std::vector<std::string> items)
{
	std::sort(items.begin(), items.end());
	return items;
}

// What a walk reported: entry path -> is_dir, and the order of the reports.
struct walk_record {
	std::map<std::string, bool> is_dir;
	// The map folds a repeated path into one entry, so this list is what shows that an entry was
	// reported twice.
	std::vector<std::string> order;

	// The callback holds a pointer to this record, which must therefore outlive the walk and stay
	// where it is.
	recurse_callback callback()
	{
		return [this](const std::string &path, const std::string &, const recurse_file_info &info, bool *) {
			is_dir[path] = info.is_dir;
			order.push_back(path);
			return ret_t{};
		};
	}
	// A path that was never reported gives order.size(), behind all real positions. An order check
	// alone would thus pass with the directory missing, so tests compare the map as well.
	size_t position(const std::string &path) const
	{
		return static_cast<size_t>(std::find(order.begin(), order.end(), path) - order.begin());
	}
};

// Looks at the result itself and then at each cause beneath it; an empty result mentions nothing.
bool chain_mentions(const ret_t &ret, const std::string &part)
{
	for (ret_t r = ret; r; r = r->get_cause())
		if (r->get_message().find(part) != std::string::npos)
			return true;
	return false;
}

} // namespace

TEST(RecurseDirectory, ReportsEveryEntryWithSubdirectoriesAfterTheirContents)
{
	temp_dir dir;
	write_raw(dir / "top", "");
	make_dir(dir / "sub");
	write_raw(dir / "sub/inner", "");
	make_dir(dir / "sub/empty");
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

	walk_record walk;
	recurse_tally tally;
	ASSERT_FALSE(recurse_directory(dir.path(), walk.callback(), tally));
	const std::map<std::string, bool> expected{
		{dir / "top", false},        {dir / "sub", true},       {dir / "sub/inner", false},
		{dir / "sub/empty", true},   {dir / "fifo", false},
	};
	EXPECT_EQ(walk.is_dir, expected);
	EXPECT_EQ(walk.order.size(), expected.size()) << "each entry once";
	EXPECT_LT(walk.position(dir / "sub/inner"), walk.position(dir / "sub"));
	EXPECT_LT(walk.position(dir / "sub/empty"), walk.position(dir / "sub"));
	// The five are top, sub, inner, empty and fifo; the directory where the walk starts is neither
	// reported nor counted.
	EXPECT_EQ(tally.kept, 5);
}

TEST(RecurseDirectory, LinksAreNotFollowedAndSocketsAreSkipped)
{
	temp_dir dir;
	temp_dir elsewhere;
	write_raw(elsewhere / "target-file", "");
	// The link leads to a directory with a file in it. Were it followed, target-file would turn up
	// in the record; instead the link is reported as a plain entry.
	ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "link").c_str()), 0);

	const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(sock, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	const std::string socket_path = dir / "sock";
	// The address has a small fixed array for the path. Strictly less leaves room for the
	// terminator that strcpy writes.
	ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
	std::strcpy(address.sun_path, socket_path.c_str());
	ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);

	walk_record walk;
	recurse_tally tally;
	ASSERT_FALSE(recurse_directory(dir.path(), walk.callback(), tally));
	close(sock);
	// Binding created an entry named sock in the directory, and its absence here shows that it was
	// skipped without an error.
	const std::map<std::string, bool> expected{{dir / "link", false}};
	EXPECT_EQ(walk.is_dir, expected);
}

TEST(RecurseDirectory, CallbackResults)
{
	temp_dir dir;
	for (const char *name : {"a", "b", "c"})
		write_raw(dir / name, "");
	make_dir(dir / "sub");
	write_raw(dir / "sub/d", "");

	// Failures are gathered and the walk goes on; a result that carries
	// FAIL_DELETED anywhere is dropped.
	recurse_tally tally;
	ret_t ret = recurse_directory(
		dir.path(),
		[&](const std::string &path, const std::string &name, const recurse_file_info &, bool *) -> ret_t {
			if (name == "a")
				return QARN_RET(FAIL_DELETED, "gone");
			// This chain holds a real failure next to FAIL_DELETED, and the whole of it is
			// dropped, not just the one link.
			if (name == "b")
				return ret_chain_move(QARN_RET(FAIL_DELETED, "gone"), QARN_RET(FAIL_PARAM, "b"));
			if (name == "c" || name == "d")
				return QARN_RET(FAIL_PARAM, "%s", path);
			return {};
		},
		tally);
	// Of the four failures returned, those for a and b vanish, which leaves c and d. The same two
	// are missing from the tally below, where sub counts as the third entry kept.
	EXPECT_EQ(ret_chain_length(ret), 2u) << ret_to_string(ret);
	EXPECT_TRUE(chain_mentions(ret, dir / "c"));
	EXPECT_TRUE(chain_mentions(ret, dir / "sub/d"));
	EXPECT_FALSE(chain_mentions(ret, "gone"));
	EXPECT_EQ(tally.kept, 3) << "c, d and sub";

	recurse_tally deleted_tally;
	EXPECT_FALSE(recurse_directory(
		dir.path(),
		[](const std::string &, const std::string &, const recurse_file_info &, bool *) {
			return QARN_RET(FAIL_DELETED, "");
		},
		deleted_tally));
}

TEST(RecurseDirectory, AResultTheCallbackKeepsIsNotChanged)
{
	temp_dir dir;
	for (const char *name : {"a", "b", "c"})
		write_raw(dir / name, "");
	// The callback returns this one object three times. If the walk linked results together in
	// place, the stored one would grow or end up in its own chain.
	const ret_t stored = QARN_RET(FAIL_BUSY, "stored");
	recurse_tally tally;
	ret_t ret = recurse_directory(
		dir.path(),
		[&](const std::string &, const std::string &, const recurse_file_info &, bool *) { return stored; },
		tally);
	// The walk's result has a link for each of the three files, while the callback's own stays at
	// one.
	EXPECT_EQ(ret_chain_length(ret), 3u);
	EXPECT_EQ(ret_chain_length(stored), 1u);
}

TEST(RecurseDirectory, ClearingGoOnEndsOnlyThatDirectory)
{
	temp_dir dir;
	for (const char *name : {"a", "b", "c"})
		write_raw(dir / name, "");

	int calls = 0;
	recurse_tally tally;
	EXPECT_FALSE(recurse_directory(
		dir.path(),
		[&](const std::string &, const std::string &, const recurse_file_info &, bool *go_on) {
			++calls;
			*go_on = false;
			return ret_t{};
		},
		tally));
	EXPECT_EQ(calls, 1);

	make_dir(dir / "sub");
	for (const char *name : {"x", "y", "z"})
		write_raw(dir / ("sub/" + std::string(name)), "");
	walk_record walk;
	recurse_callback record = walk.callback();
	EXPECT_FALSE(recurse_directory(
		dir.path(),
		[&](const std::string &path, const std::string &name, const recurse_file_info &info, bool *go_on) {
			// Only paths inside sub contain "/sub/"; the entry for sub itself ends in "/sub", so
			// the flag is left alone for it and the outer directory runs to its end.
			if (path.find("/sub/") != std::string::npos)
				*go_on = false;
			return record(path, name, info, go_on);
		},
		tally));
	const auto in_sub = std::count_if(walk.order.begin(), walk.order.end(),
					  [](const std::string &p) { return p.find("/sub/") != std::string::npos; });
	EXPECT_EQ(in_sub, 1);
	EXPECT_EQ(walk.order.size(), 5u) << "one of sub's entries, sub itself, a, b and c";
	EXPECT_TRUE(walk.is_dir.at(dir / "sub"));
}

TEST(RecurseDirectory, DepthLimit)
{
	temp_dir dir;
	std::string level = dir.path();
	// Makes eleven levels: f0 lies in the top directory, f1 in d1, and so on down to f10 in d10,
	// which is deeper than the walk will go.
	for (int depth = 0; depth <= 10; ++depth) {
		write_raw(level + "/f" + std::to_string(depth), "");
		if (depth < 10) {
			level += "/d" + std::to_string(depth + 1);
			make_dir(level);
		}
	}

	walk_record walk;
	recurse_tally tally;
	ret_t ret = recurse_directory(dir.path(), walk.callback(), tally);
	// The limit is met once on this single branch, so there is one failure, and everything above
	// it is still reported.
	ASSERT_EQ(ret_chain_length(ret), 1u) << ret_to_string(ret);
	EXPECT_EQ(ret->get_code(), FAIL);
	// rfind with position 0 tests whether the message starts with this text; what follows is left
	// open.
	EXPECT_EQ(ret->get_message().rfind("Maximum recurence depth met", 0), 0u);

	std::string expected_dir = dir.path();
	// Requires files f0 to f7 and directories d1 to d8. The last loop then requires that d9 and
	// all below it stay unreported.
	for (int depth = 0; depth <= 7; ++depth) {
		EXPECT_TRUE(walk.is_dir.count(expected_dir + "/f" + std::to_string(depth))) << depth;
		expected_dir += "/d" + std::to_string(depth + 1);
		EXPECT_TRUE(walk.is_dir.count(expected_dir)) << expected_dir;
	}
	for (const auto &[path, is_dir] : walk.is_dir)
		EXPECT_EQ(path.find("/d9"), std::string::npos) << path;
}

TEST(RecurseDirectory, MissingDirectory)
{
	temp_dir dir;
	recurse_tally tally;
	int calls = 0;
	ret_t ret = recurse_directory(
		dir / "missing",
		[&](const std::string &, const std::string &, const recurse_file_info &, bool *) {
			++calls;
			return ret_t{};
		},
		tally);
	EXPECT_EQ(ret_code(ret), FAIL_OPEN_FILE);
	// The / operator binds more tightly than +, so the path is joined before it goes into the
	// message. Number 2 is ENOENT.
	EXPECT_EQ(ret->get_message(), "Cannot open directory '" + dir / "missing" + "': 2 (No such file or directory)");
	EXPECT_EQ(calls, 0);
}

TEST(ListDirectory, OneLevelWithEveryResultKept)
{
	temp_dir dir;
	write_raw(dir / "file", "");
	make_dir(dir / "sub");
	write_raw(dir / "sub/inner", "");

	std::vector<std::string> paths;
	ret_t ret = list_directory(dir.path(), [&](const std::string &path, const std::string &name, bool *) {
		EXPECT_EQ(path, dir / name);
		paths.push_back(path);
		// The recursive walk drops this code as an entry already gone, but a plain listing treats
		// it like other failures.
		return QARN_RET(FAIL_DELETED, "%s", name);
	});
	// The file inside sub is not listed, so the listing does not descend.
	EXPECT_EQ(sorted(paths), (std::vector<std::string>{dir / "file", dir / "sub"}));
	EXPECT_EQ(ret_chain_length(ret), 2u) << "nothing is dropped from a listing";

	int calls = 0;
	EXPECT_FALSE(list_directory(dir.path(), [&](const std::string &, const std::string &, bool *go_on) {
		++calls;
		*go_on = false;
		return ret_t{};
	}));
	EXPECT_EQ(calls, 1);

	ret_t missing = list_directory(dir / "missing", [](const std::string &, const std::string &, bool *) {
		return ret_t{};
	});
	EXPECT_EQ(ret_code(missing), FAIL_OPEN_FILE);
	EXPECT_EQ(missing->get_message().rfind("Cannot open directory '" + dir / "missing" + "': 2", 0), 0u);
}

TEST(ListDirectoryPaths, FlatAndRecursive)
{
	temp_dir dir;
	write_raw(dir / "file", "");
	make_dir(dir / "sub");
	write_raw(dir / "sub/inner", "");

	struct listing_case {
		bool recursive;
		bool full_paths;
		std::vector<std::string> expected;
	};
	// A flat listing names the subdirectory itself, while a recursive one leaves directories out
	// and gives only the files in them. Without full paths a nested file appears as "inner", with
	// no trace of sub.
	const listing_case cases[] = {
		{false, false, {"file", "kept", "sub"}},
		{false, true, {dir / "file", dir / "sub", "kept"}},
		{true, false, {"file", "inner", "kept"}},
		{true, true, {dir / "file", dir / "sub/inner", "kept"}},
	};
	for (const auto &c : cases) {
		// The list starts with an entry of its own, because results are added to what the caller
		// already holds.
		std::vector<std::string> files{"kept"};
		ASSERT_FALSE(list_directory_paths(dir.path(), files, c.recursive, c.full_paths));
		EXPECT_EQ(sorted(files), sorted(c.expected)) << c.recursive << c.full_paths;
	}
}

TEST(RmdirRecursive, RemovesWholeTreesButNotWhatLinksPointTo)
{
	temp_dir dir;
	temp_dir elsewhere;
	write_raw(elsewhere / "precious", "x");
	const std::string root = dir / "tree";
	make_dir(root);
	write_raw(root + "/a", "");
	make_dir(root + "/b");
	make_dir(root + "/b/c");
	write_raw(root + "/b/c/d", "");
	// Following this link would delete the file in the other directory; only the link itself may
	// go.
	ASSERT_EQ(symlink(elsewhere.path().c_str(), (root + "/b/link").c_str()), 0);

	ret_t ret = rmdir_recursive(root);
	EXPECT_FALSE(ret) << ret_to_string(ret);
	EXPECT_FALSE(exists(root));
	EXPECT_TRUE(exists(elsewhere / "precious"));

	EXPECT_FALSE(rmdir_recursive(dir / "missing")) << "a missing directory counts as removed";
}

TEST(RmdirRecursive, APathThatIsAFileIsNotReportedRemoved)
{
	temp_dir dir;
	write_raw(dir / "file", "x");
	// Having nothing to walk must not pass for success here: the path still exists afterwards,
	// unlike a missing one.
	ret_t ret = rmdir_recursive(dir / "file");
	EXPECT_EQ(ret_code(ret), FAIL);
	EXPECT_TRUE(chain_mentions(ret, "Failed to remove directory '" + dir / "file" + "'")) << ret_to_string(ret);
	EXPECT_TRUE(exists(dir / "file"));
}

TEST(RmdirRecursive, WhatCannotBeRemovedIsReportedAndItsPathStays)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount a read-only file system inside the tree";
	temp_dir dir;
	const std::string root = dir / "tree";
	make_dir(root);
	write_raw(root + "/loose", "");
	make_dir(root + "/keep");
	make_dir(root + "/keep/ro");
	// Mounted inside the tree, so the walk meets it like an ordinary subdirectory. It is declared
	// after dir and thus destroyed before it, while the mount point still exists.
	qarn_test::small_tmpfs read_only(root + "/keep/ro");
	if (!read_only.mounted())
		GTEST_SKIP() << read_only.why_not();
	// The file has to be written before the remount, as nothing can be created afterwards.
	write_raw(read_only / "locked", "");
	ASSERT_TRUE(read_only.remount_read_only());

	ret_t ret = rmdir_recursive(root);
	ASSERT_TRUE(ret);
	// Error 30 is EROFS, which stops root as well; ordinary permission bits would not.
	EXPECT_TRUE(chain_mentions(ret, "Unlink of '" + root + "/keep/ro/locked' failed: errno=30")) << ret_to_string(ret);
	EXPECT_TRUE(exists(root + "/keep/ro/locked"));
	// Removal carries on past the failing branch, so a failed call can still have deleted much of
	// the tree.
	EXPECT_FALSE(exists(root + "/loose")) << "the rest of the tree is still removed";
}

TEST(RmdirRecursive, ADirectoryThatStaysIsNotReportedRemoved)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount a file system inside the tree";
	temp_dir dir;
	const std::string root = dir / "tree";
	make_dir(root);
	make_dir(root + "/mnt");
	qarn_test::small_tmpfs busy(root + "/mnt");
	if (!busy.mounted())
		GTEST_SKIP() << busy.why_not();

	// The mount point is empty, so the walk finds nothing wrong; only
	// removing it fails.
	ret_t ret = rmdir_recursive(root);
	ASSERT_TRUE(ret);
	// Error 16 is EBUSY, which rmdir gives for a directory in use as a mount point. The message
	// names that directory, not just the root of the tree.
	EXPECT_TRUE(chain_mentions(ret, "Failed to remove directory '" + root + "/mnt': errno=16")) << ret_to_string(ret);
	EXPECT_TRUE(exists(root + "/mnt"));
}
