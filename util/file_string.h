#pragma once

#include "util/file.h"

#include <cstdint>
#include <string>

namespace qarn {

// A record is a signed 32-bit length in the machine's (little-endian) byte
// order followed by that many bytes; records follow each other directly.
constexpr int32_t max_string_record_length = 1024 * 1024;

// FAIL_BAD_DATA above the limit, and then nothing is written.
[[nodiscard]] ret_t write_string(qarn_file_interface &file, const std::string &text);

// FAIL_END_OF_FILE at a clean end and for a record cut short; FAIL_BAD_DATA
// for a stored length above the limit, leaving text untouched.
[[nodiscard]] ret_t read_string(qarn_file_interface &file, std::string &text);

} // namespace qarn
