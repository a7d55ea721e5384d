#include "qarn/cache_folder_lock.h"

#include "qarn/port_unix.h"
#include "util/errno_text.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace qarn {

ret_t lock_cache_folder(const std::string &folder, unique_fd &out)
{
	if (ret_t made = ret_drop_code(create_dir(folder), FAIL_ALREADY_EXISTS))
		return made;
	const std::string path = folder + "/" + CACHE_LOCK_FILE_NAME;
	// The file stays after the end: a lock dies with its holder's process,
	// however that ends, and a file left behind holds no one out. Opened
	// for reading only, so the folder's file system can still be remounted
	// read-only under the player.
	unique_fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
	if (!fd.is_valid()) {
		const int error = errno;
		return QARN_RET(FAIL_OPEN_FILE, "Could not open the cache folder's lock file '%s': %s", path,
				errno_text(error));
	}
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

} // namespace qarn
