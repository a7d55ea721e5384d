#pragma once

// One player per cache folder: an exclusive flock on a file in it, taken
// before the player reads or deletes anything there and held until the
// player is done, so that a second process on the same folder is refused
// instead of taking the first one's files for stale ones and deleting them.
// Threads: none of its own; the lock is a plain value owned by its holder.

#include "util/ret_value.h"
#include "util/unique_fd.h"

#include <string>

namespace qarn {

// Beside the player's own files, matching none of the names they clean.
constexpr const char *CACHE_LOCK_FILE_NAME = "qarn_cache.lock";

// Makes the folder when it is missing and locks it into out. A lock name
// that is no regular file (a FIFO, a link, a folder) is replaced by a lock
// file, never opened through or waited on; a lock file of any owner is the
// lock once no process holds it.
// FAIL_BUSY when another holder has it (out left closed);
// FAIL_ALREADY_EXISTS when the name is taken by what cannot be replaced (a
// folder with files in it, another user's link in a folder with the sticky
// bit, another user's lock file that cannot be read to tell whether it is
// held); any other failure says why the folder could not be locked at all
// (a read-only file system).
[[nodiscard]] ret_t lock_cache_folder(const std::string &folder, unique_fd &out);

} // namespace qarn
