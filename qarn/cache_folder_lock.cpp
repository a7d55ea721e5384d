#include "qarn/cache_folder_lock.h"

#include "qarn/port_unix.h"
#include "util/errno_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace qarn {
namespace {

// A lock name that changes under us while we take it is retaken this often
// before the folder counts as in use.
constexpr int LOCK_ATTEMPTS = 3;

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the lock name holds, opened without following a link or waiting on
// a FIFO (its open waits for a writer unless O_NONBLOCK says not to): a
// regular file of whoever owns it, which is the lock when no one holds it;
// invalid when the name holds what is no lock file (a FIFO, a link, a
// folder), which the caller replaces. Fails when the name cannot be opened
// at all, or holds a file that cannot be read to tell whether a player
// holds it.
ret_t open_lock_name(int dir, const std::string &path, unique_fd &out)
{
	constexpr int FLAGS = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
	// Created only when missing: in a folder with the sticky bit an open
	// that may create is refused on another user's file (protected_regular).
	out = unique_fd(::openat(dir, CACHE_LOCK_FILE_NAME, FLAGS));
	if (!out.is_valid() && errno == ENOENT)
		out = unique_fd(::openat(dir, CACHE_LOCK_FILE_NAME, FLAGS | O_CREAT | O_EXCL, 0644));
	// Made by another player between the two opens.
	if (!out.is_valid() && errno == EEXIST)
		out = unique_fd(::openat(dir, CACHE_LOCK_FILE_NAME, FLAGS));
	if (!out.is_valid()) {
		const int error = errno;
		struct stat named{};
		if ((error == EACCES || error == EPERM) &&
		    ::fstatat(dir, CACHE_LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode))
			return QARN_RET(FAIL_ALREADY_EXISTS,
					"The cache folder's lock file '%s' belongs to user %u and cannot be read, so "
					"whether a player holds it cannot be told: %s",
					path, static_cast<unsigned>(named.st_uid), errno_text(error));
		// A link, a folder, a socket: taken by what is not a lock file.
		if (error == ELOOP || error == EISDIR || error == ENXIO || error == EACCES || error == EPERM)
			return {};
		return QARN_RET(FAIL_OPEN_FILE, "Could not open the cache folder's lock file '%s': %s", path,
				errno_text(error));
	}
	struct stat st{};
	if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode))
		out.close();
	return {};
}

// Why a name could not be replaced, when the folder says so.
std::string replace_refusal(int dir, int error)
{
	struct stat folder{};
	if ((error == EPERM || error == EACCES) && ::fstat(dir, &folder) == 0 && (folder.st_mode & S_ISVTX) != 0)
		return "the folder has the sticky bit and the name belongs to another user";
	return errno_text(error);
}

// Puts a fresh lock file of our own in place of whatever holds the name.
// Two players that both find the name taken replace it one at a time, under
// a lock on the folder itself, and the second finds the first one's file.
ret_t replace_lock(int dir, const std::string &folder, const std::string &path, unique_fd &out)
{
	if (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
		if (errno == EWOULDBLOCK)
			return QARN_RET(FAIL_BUSY, "The cache folder '%s' is in use by another player", folder);
		return QARN_RET(FAIL_SYSTEM_ERROR, "Could not lock the cache folder '%s': %s", folder,
				errno_text(errno));
	}
	if (ret_t r = open_lock_name(dir, path, out); r || out.is_valid())
		return r;
	std::string fresh = path + ".XXXXXX";
	unique_fd made(::mkostemp(fresh.data(), O_CLOEXEC));
	if (!made.is_valid())
		return QARN_RET(FAIL_OPEN_FILE, "Could not make a lock file in the cache folder '%s': %s", folder,
				errno_text(errno));
	(void)::fchmod(made.get(), 0644);
	const char *fresh_name = fresh.c_str() + folder.size() + 1;
	int renamed = ::renameat(dir, fresh_name, dir, CACHE_LOCK_FILE_NAME);
	// An empty folder under the name goes; one with something in it is not
	// the player's to delete.
	if (renamed != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
	    ::unlinkat(dir, CACHE_LOCK_FILE_NAME, AT_REMOVEDIR) == 0)
		renamed = ::renameat(dir, fresh_name, dir, CACHE_LOCK_FILE_NAME);
	if (renamed != 0) {
		const int error = errno;
		(void)::unlinkat(dir, fresh_name, 0);
		if (error == EROFS)
			return QARN_RET(FAIL_READ_ONLY, "Could not replace the cache folder's lock file '%s': %s",
					path, errno_text(error));
		return QARN_RET(FAIL_ALREADY_EXISTS,
				"The cache folder's lock file '%s' is taken by something that is not a lock "
				"file and cannot be replaced: %s",
				path, replace_refusal(dir, error));
	}
	out = std::move(made);
	return {};
}

// One attempt: {} with out locked, or why not. A lock file of another
// user is kept once its lock is ours: no process holds it then, and in a
// folder with the sticky bit it could not be replaced anyway.
ret_t take_lock(int dir, const std::string &folder, const std::string &path, unique_fd &out)
{
	unique_fd fd;
	if (ret_t r = open_lock_name(dir, path, fd))
		return r;
	if (!fd.is_valid())
		if (ret_t r = replace_lock(dir, folder, path, fd))
			return r;
	int locked = 0;
	do
		locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
	while (locked != 0 && errno == EINTR);
	if (locked != 0) {
		const int error = errno;
		if (error == EWOULDBLOCK)
			return QARN_RET(FAIL_BUSY, "The cache folder '%s' is in use by another player", folder);
		return QARN_RET(FAIL_SYSTEM_ERROR, "Could not lock the cache folder '%s': %s", folder,
				errno_text(error));
	}
	out = std::move(fd);
	return {};
}

// Whether the name still leads to the file we locked: a lock on a file
// the name no longer leads to excludes no one who opens the name now.
bool still_named(int dir, const unique_fd &fd)
{
	struct stat held{};
	struct stat named{};
	return ::fstat(fd.get(), &held) == 0 &&
	       ::fstatat(dir, CACHE_LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
}

} // namespace

ret_t lock_cache_folder(const std::string &folder, unique_fd &out)
{
	if (ret_t made = ret_drop_code(create_dir(folder), FAIL_ALREADY_EXISTS))
		return made;
	const std::string path = folder + "/" + CACHE_LOCK_FILE_NAME;
	const unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir.is_valid())
		return QARN_RET(FAIL_OPEN_FILE, "Could not open the cache folder '%s': %s", folder, errno_text(errno));
	// The file stays after the end: a lock dies with its holder's process,
	// however that ends, and a file left behind holds no one out. Opened
	// for reading only, so the folder's file system can still be remounted
	// read-only under the player.
	for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
		unique_fd fd;
		if (ret_t r = take_lock(dir.get(), folder, path, fd))
			return r;
		if (still_named(dir.get(), fd)) {
			out = std::move(fd);
			return {};
		}
	}
	return QARN_RET(FAIL_BUSY, "The cache folder '%s' is in use by another player", folder);
}

} // namespace qarn
