// SHA-256 digests of files, as lower-case hexadecimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

std::string sha256_hex(std::string_view data);

// The digest of the whole file; empty text on failure.
std::string sha256Sum(const std::string &path);

// The digest of exactly the first size bytes of a file or device; empty
// text when it cannot be read that far.
std::string sha256SumSize(const std::string &path, int64_t size);

// The file's size in bytes; 0 on failure.
int64_t getFileSize(const std::string &path);

} // namespace vorn
