// The cache folder's lock when its name holds what is not a lock file: a FIFO
// is never waited on, a link never followed, and whatever is replaced still
// keeps a second player out.

#include "qarn/cache_folder_lock.h"
#include "util/file_ops.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

// The test programs are built as one unit: names of their own.
namespace qarn::test::cache_folder_lock {
namespace {

namespace fs = std::filesystem;

struct scratch {
	scratch()
	{
		std::string pattern = (fs::temp_directory_path() / "qarn_lock_test_XXXXXX").string();
		EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
		root = pattern;
	}
	~scratch() { fs::remove_all(root); }
	fs::path root;
};

// Locks folder on another thread: a lock that blocks (a FIFO's open waits
// for a writer) fails the test and is let go by opening its writing end.
ret_t lock_within_bound(const std::string &folder, unique_fd &out)
{
	auto locking = std::async(std::launch::async, [&] { return lock_cache_folder(folder, out); });
	if (locking.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
		return locking.get();
	ADD_FAILURE() << "taking the lock blocked";
	const std::string name = folder + "/" + CACHE_LOCK_FILE_NAME;
	const int writer = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ret_t r = locking.get();
	if (writer >= 0)
		::close(writer);
	return r;
}

bool is_lock_file(const fs::path &name, const unique_fd &held)
{
	struct stat named{};
	struct stat locked{};
	return ::lstat(name.c_str(), &named) == 0 && S_ISREG(named.st_mode) && ::fstat(held.get(), &locked) == 0 &&
	       named.st_ino == locked.st_ino && named.st_dev == locked.st_dev;
}

TEST(CacheFolderLock, ALockNameThatIsNoLockFileIsReplacedAndStillKeepsASecondPlayerOut)
{
	struct taken_name {
		const char *what;
		// Puts it under name; the file a link leads to lies in outside.
		std::function<void(const fs::path &name, const fs::path &outside)> make;
		// Only root can give a file away.
		bool needs_root = false;
	};
	const std::vector<taken_name> cases{
		{"a FIFO", [](const fs::path &name, const fs::path &) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
		{"a link to a file elsewhere",
		 [](const fs::path &name, const fs::path &outside) {
			 ASSERT_FALSE(write_file_from_string(outside.string(), "not the player's"));
			 fs::create_symlink(outside, name);
		 }},
		{"a link that leads nowhere",
		 [](const fs::path &name, const fs::path &outside) { fs::create_symlink(outside / "gone", name); }},
		{"an empty folder", [](const fs::path &name, const fs::path &) { fs::create_directory(name); }},
		{"a file of another owner",
		 [](const fs::path &name, const fs::path &) {
			 ASSERT_FALSE(write_file_from_string(name.string(), ""));
			 ASSERT_EQ(::chown(name.c_str(), 4321, 4321), 0);
		 },
		 true},
	};
	for (const taken_name &each : cases) {
		if (each.needs_root && ::geteuid() != 0)
			continue;
		SCOPED_TRACE(each.what);
		const scratch dir;
		const fs::path folder = dir.root / "cache";
		const fs::path outside = dir.root / "elsewhere";
		fs::create_directories(folder);
		const fs::path name = folder / CACHE_LOCK_FILE_NAME;
		each.make(name, outside);

		unique_fd first;
		const ret_t r = lock_within_bound(folder.string(), first);
		ASSERT_FALSE(r) << ret_to_string(r);
		EXPECT_TRUE(is_lock_file(name, first));
		unique_fd second;
		EXPECT_EQ(ret_code(lock_within_bound(folder.string(), second)), FAIL_BUSY);
		EXPECT_FALSE(second.is_valid());
		if (fs::exists(outside)) {
			std::string content;
			EXPECT_FALSE(read_file_to_string(outside.string(), content));
			EXPECT_EQ(content, "not the player's");
		}
		// Only the lock file is left beside the cache.
		EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
		first.close();
		EXPECT_FALSE(lock_within_bound(folder.string(), second));
	}
}

// A folder with files in it under the lock's name is not the player's to
// delete: the lock is refused with the reason, and the folder is kept.
TEST(CacheFolderLock, ALockNameHeldByAFolderWithFilesIsRefusedAndKept)
{
	const scratch dir;
	const fs::path folder = dir.root / "cache";
	const fs::path kept = folder / CACHE_LOCK_FILE_NAME / "kept";
	fs::create_directories(kept.parent_path());
	ASSERT_FALSE(write_file_from_string(kept.string(), "kept"));
	unique_fd held;
	const ret_t r = lock_within_bound(folder.string(), held);
	EXPECT_EQ(ret_code(r), FAIL_ALREADY_EXISTS) << ret_to_string(r);
	EXPECT_NE(ret_to_string(r).find("cannot be replaced"), std::string::npos) << ret_to_string(r);
	EXPECT_TRUE(fs::exists(kept));
	EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A child process of another user (only root can be one): fn runs there
// and its text comes back; with a hold pipe given, the child stays until
// the parent closes that pipe's writing end, and a lock it took lives as
// long.
struct child_of {
	child_of(uid_t uid, const std::function<std::string()> &fn, std::array<int, 2> hold = {-1, -1})
	{
		std::array<int, 2> said{};
		EXPECT_EQ(::pipe2(said.data(), O_CLOEXEC), 0);
		pid = ::fork();
		if (pid == 0) {
			::close(said[0]);
			if (hold[1] >= 0)
				::close(hold[1]);
			std::string text = "cannot become the user";
			if (uid == 0 || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0))
				text = fn();
			(void)!::write(said[1], text.data(), text.size());
			::close(said[1]);
			char byte = 0;
			if (hold[0] >= 0)
				(void)!::read(hold[0], &byte, 1);
			::_exit(0);
		}
		::close(said[1]);
		from = unique_fd(said[0]);
	}
	~child_of() { wait(); }
	// All the child said; it has done its part when this returns.
	std::string text()
	{
		std::string out;
		char buf[512];
		ssize_t n = 0;
		while ((n = ::read(from.get(), buf, sizeof buf)) > 0)
			out.append(buf, static_cast<size_t>(n));
		return out;
	}
	void wait()
	{
		if (pid <= 0)
			return;
		int status = 0;
		EXPECT_EQ(::waitpid(pid, &status, 0), pid);
		pid = -1;
	}

	pid_t pid = -1;
	unique_fd from;
};

// A lock file of another user is the lock once no process holds its lock,
// whoever takes the folder: root beside a live player of another user is
// refused, and a stale file in a folder with the sticky bit, which no one
// but its owner may replace, is taken as it is. What cannot be had says why.
TEST(CacheFolderLock, ALockNameOfAnotherUserIsTakenOnlyWhenNoProcessHoldsIt)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "only root can be another user";
	constexpr uid_t OWNER = 4321;
	constexpr uid_t THIRD = 5678;
	struct other_users_name {
		const char *what;
		mode_t folder_mode;
		// A link of the owner's in place of a file.
		bool link;
		mode_t file_mode;
		bool held_by_owner;
		// Who takes the folder.
		uid_t player;
		ret_code_t expected;
		// In the refusal's text.
		const char *reason;
	};
	const std::vector<other_users_name> cases{
		{"held by its owner's player, taken by root", 0755, false, 0644, true, 0, FAIL_BUSY, "in use"},
		{"held by its owner's player in a sticky folder", 01777, false, 0644, true, THIRD, FAIL_BUSY, "in use"},
		{"stale in a sticky folder", 01777, false, 0644, false, THIRD, T_OK, ""},
		{"stale and unreadable in a sticky folder", 01777, false, 0600, false, THIRD, FAIL_ALREADY_EXISTS,
		 "cannot be told"},
		{"a link of its owner in a sticky folder", 01777, true, 0644, false, THIRD, FAIL_ALREADY_EXISTS,
		 "sticky bit"},
	};
	for (const other_users_name &each : cases) {
		SCOPED_TRACE(each.what);
		const scratch dir;
		ASSERT_EQ(::chmod(dir.root.c_str(), 0755), 0);
		const fs::path folder = dir.root / "cache";
		fs::create_directories(folder);
		ASSERT_EQ(::chmod(folder.c_str(), each.folder_mode), 0);
		const fs::path name = folder / CACHE_LOCK_FILE_NAME;
		if (each.link) {
			fs::create_symlink(dir.root / "elsewhere", name);
			ASSERT_EQ(::lchown(name.c_str(), OWNER, OWNER), 0);
		} else {
			ASSERT_FALSE(write_file_from_string(name.string(), ""));
			ASSERT_EQ(::chown(name.c_str(), OWNER, OWNER), 0);
			ASSERT_EQ(::chmod(name.c_str(), each.file_mode), 0);
		}
		struct stat before{};
		ASSERT_EQ(::lstat(name.c_str(), &before), 0);
		// A player of the owner's holds the lock for as long as hold is
		// open; hold goes first, or the holder would be waited for forever.
		std::unique_ptr<child_of> holder;
		std::array<int, 2> hold_fds{};
		ASSERT_EQ(::pipe2(hold_fds.data(), O_CLOEXEC), 0);
		unique_fd hold(hold_fds[1]);
		if (each.held_by_owner) {
			holder = std::make_unique<child_of>(
				OWNER,
				[&name] {
					const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
					return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? std::string("held")
												: std::string(strerror(errno));
				},
				hold_fds);
			ASSERT_EQ(holder->text(), "held");
		}
		::close(hold_fds[0]);

		child_of player(each.player, [&folder] {
			unique_fd lock;
			const ret_t r = lock_cache_folder(folder.string(), lock);
			return std::to_string(ret_code(r)) + " " + (r ? ret_to_string(r) : std::string());
		});
		const std::string said = player.text();
		player.wait();
		EXPECT_EQ(said.substr(0, said.find(' ')), std::to_string(each.expected)) << said;
		EXPECT_NE(said.find(each.reason), std::string::npos) << said;
		// The other user's name is left as it was, taken or not.
		struct stat after{};
		ASSERT_EQ(::lstat(name.c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino);
		EXPECT_EQ(after.st_uid, OWNER);
		hold.close();
		holder.reset();
	}
}

} // namespace
} // namespace qarn::test::cache_folder_lock
