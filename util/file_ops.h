#pragma once

#include "util/ret_value.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace qarn {

// The C library's open and stat with 64-bit file offsets; null or -1 with
// errno set.
FILE *qarn_fopen(const char *path, const char *mode);
FILE *qarn_fopen(const std::string &path, const char *mode);
int qarn_stat(const std::string &path, struct stat64 *buffer);

// Replaces the whole file: the data goes to a temporary "<path>.tmp.*" of its
// own beside it, is forced to the device and renamed over the old file, so a
// crash, a power cut or a second writer leaves one whole content, never a
// torn file. The temporary is created exclusively with mode (less the
// umask), so a file of secrets is never readable by others, not even while
// it is written.
[[nodiscard]] ret_t write_file_from_string(const std::string &path, const std::string &data, mode_t mode = 0666);

// The whole of a regular file. out is left alone on failure.
[[nodiscard]] ret_t read_file_to_string(const std::string &path, std::string &out);

// The file's lines (split at "\n", which is dropped), each followed by
// separator. out is left alone on failure.
[[nodiscard]] ret_t read_file_to_string_with_separator(const std::string &path, const std::string &separator,
					 std::string &out);

// Destination first. Not atomic: a failed copy leaves a partial destination.
[[nodiscard]] ret_t qarn_copy_file(const std::string &destination, const std::string &source);

[[nodiscard]] ret_t checked_unlink(const std::string &path);

// Renames and syncs the directory, so the new name survives a power cut and
// renames done one after another reach the disk in that order.
[[nodiscard]] ret_t rename_durably(const std::string &from, const std::string &to);

} // namespace qarn
