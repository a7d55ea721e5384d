#pragma once

#include "util/ret_value.h"

#include <cstdint>
#include <string>

namespace qarn {

// How a file is opened. The numbers are fixed.
enum class qarn_file_mode : int32_t {
	NONE = 0,       // the mode of a closed file
	READ = 1,       // "rb": existing file, read only
	WRITE = 2,      // "wb": created or truncated, write only
	WRITE_PLUS = 3, // "wb+": created or truncated, read and write
	READ_PLUS = 4,  // "rb+": existing file, read and write
	APPEND = 5,     // "ab": created when missing, every write goes to the end
};

// The C library's mode text; anything but READ..APPEND panics.
const char *get_file_mode_string(qarn_file_mode mode);

// One open file. Every failure comes back as a result naming the path; the
// layer writes no log records. One thread at a time uses an object.
class qarn_file_interface {
public:
	virtual ~qarn_file_interface() = default;

	[[nodiscard]] virtual ret_t open(const std::string &path, qarn_file_mode mode) = 0;
	virtual bool is_open() const = 0;
	[[nodiscard]] virtual ret_t close() = 0;
	// Exactly length bytes, or a failure (FAIL_END_OF_FILE at the end).
	[[nodiscard]] virtual ret_t read(void *buffer, int32_t length) = 0;
	// Exactly length bytes, or a failure.
	[[nodiscard]] virtual ret_t write(const void *buffer, int32_t length) = 0;
	[[nodiscard]] virtual ret_t seek_to(int64_t offset) = 0;
	[[nodiscard]] virtual ret_t seek_relative(int64_t offset) = 0;
	// -1 on failure.
	virtual int64_t tell() = 0;
	// Flushes and forces the data to the storage device.
	[[nodiscard]] virtual ret_t sync() = 0;
	// Empty when closed.
	virtual std::string get_path() const = 0;
};

} // namespace qarn
