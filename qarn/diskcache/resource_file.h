#pragma once

#include "util/file.h"
#include "util/unique_fd.h"

#include <cstdint>
#include <string>

namespace qarn {

// The file of one cache resource: positional reads and writes straight to
// the descriptor, without a stream buffer. A block write then reaches the
// file system within its own job, so a full disk fails the write that hit
// it (and its blocks stay unmarked) instead of a later, unrelated step; and
// each block costs one system call.
class resource_file final : public qarn_file_interface {
public:
	resource_file() = default;
	resource_file(const resource_file &) = delete;
	resource_file &operator=(const resource_file &) = delete;
	~resource_file() override = default;

	// FAIL_MISS_FILE when the file does not exist, FAIL_OPEN_FILE otherwise.
	ret_t open(const std::string &path, qarn_file_mode mode) override;
	bool is_open() const override { return fd_.is_valid(); }
	ret_t close() override;
	// FAIL_END_OF_FILE (empty message) when the file ends first.
	ret_t read(void *buffer, int32_t length) override;
	// FAIL_WRITE_FILE when the file system takes fewer bytes (full disk).
	ret_t write(const void *buffer, int32_t length) override;
	ret_t seek_to(int64_t offset) override;
	ret_t seek_relative(int64_t offset) override;
	int64_t tell() override { return is_open() ? position_ : -1; }
	ret_t sync() override;
	std::string get_path() const override { return path_; }

	// The size the file system reports; -1 when closed or unknown.
	int64_t get_size() const;
	// errno of the last failed open; 0 after a successful one.
	int last_open_errno() const noexcept { return open_errno_; }

private:
	unique_fd fd_;
	std::string path_;
	int64_t position_ = 0;
	int open_errno_ = 0;
};

} // namespace qarn
