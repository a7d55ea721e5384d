#pragma once

#include "util/ret_value.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qarn {

struct recurse_file_info {
	bool is_dir = false;
};

// Counts the callback results a walk kept (all but those carrying
// FAIL_DELETED). Nothing reads it; callers pass a scratch record.
struct recurse_tally {
	int32_t kept = 0;
};

// path is the directory and the entry name joined by "/". Clearing *go_on
// ends the walk of the directory that holds this entry.
using recurse_callback = std::function<ret_t(const std::string &path, const std::string &name,
					     const recurse_file_info &info, bool *go_on)>;
using list_callback = std::function<ret_t(const std::string &path, const std::string &name, bool *go_on)>;

constexpr int default_recurse_depth = 8;

// Walks the tree below directory, depth first, in the order the directory
// listing gives; a subdirectory is reported after its contents. Symbolic
// links are reported, never followed; block devices and sockets are skipped.
// Callbacks run on the caller's thread while the directory is open and may
// delete the entry they are given. The result chains every failure, newest
// first; a callback failure does not end the walk.
[[nodiscard]] ret_t recurse_directory_max(const std::string &directory, const recurse_callback &callback,
			    recurse_tally &tally, int depth_limit);
[[nodiscard]] ret_t recurse_directory(const std::string &directory, const recurse_callback &callback, recurse_tally &tally);

// Every entry of directory but "." and "..", whatever its type, without
// descending.
[[nodiscard]] ret_t list_directory(const std::string &directory, const list_callback &callback);

// Appends to files (never clears it). Recursive: the non-directory entries of
// the whole tree; otherwise every entry of directory, subdirectories included.
[[nodiscard]] ret_t list_directory_paths(const std::string &directory, std::vector<std::string> &files, bool recursive,
			   bool full_paths);

// Removes directory and everything below it. A missing directory is success.
[[nodiscard]] ret_t rmdir_recursive(const std::string &directory);

} // namespace qarn
