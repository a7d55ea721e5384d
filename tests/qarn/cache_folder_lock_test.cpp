// The cache folder's lock when its name holds what is not a lock file: a FIFO
// is never waited on, a link never followed, and whatever is replaced still
// keeps a second player out.

#include "qarn/cache_folder_lock.h"
#include "util/file_ops.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

} // namespace
} // namespace qarn::test::cache_folder_lock
