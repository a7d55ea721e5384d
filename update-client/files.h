// Whole-file reads and writes and directory helpers; failures come back as
// false with the reason in error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace vorn {

// The text of errno, for log lines.
std::string last_error_text();

// The header and signature of a package arrive before anything vouches for
// them; a file larger than this is refused rather than read into memory.
inline constexpr size_t max_package_text = 4 * 1024 * 1024;

// Reads the whole file; a file larger than max_size is an error.
bool read_file(const std::string &path, std::string &content, std::string &error, size_t max_size = SIZE_MAX);

// Replaces the file's content; a new file gets mode.
bool write_file(const std::string &path, const std::string &content, mode_t mode, std::string &error);

// Creates the directory and its missing parents with mode 0777 less the umask.
bool make_directories(const std::string &path, std::string &error);

// Removes the tree, but not what is mounted below it; a missing tree is
// fine.
bool remove_tree(const std::string &path, std::string &error);

// The text less one trailing line feed.
std::string without_line_end(std::string text);

} // namespace vorn
