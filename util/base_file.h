#pragma once

#include "util/file.h"

#include <cstdio>

namespace qarn {

// A file over the C library's buffered streams, with 64-bit offsets.
class qarn_base_file final : public qarn_file_interface {
public:
	qarn_base_file() = default;
	qarn_base_file(const qarn_base_file &) = delete;
	qarn_base_file &operator=(const qarn_base_file &) = delete;
	// Closes an open file; the outcome is lost, so writers close explicitly.
	~qarn_base_file() override;

	// A failed open leaves errno as the C library set it.
	[[nodiscard]] ret_t open(const std::string &path, qarn_file_mode mode) override;
	bool is_open() const override { return stream != nullptr; }
	[[nodiscard]] ret_t close() override;
	[[nodiscard]] ret_t read(void *buffer, int32_t length) override;
	[[nodiscard]] ret_t write(const void *buffer, int32_t length) override;
	[[nodiscard]] ret_t seek_to(int64_t offset) override;
	[[nodiscard]] ret_t seek_relative(int64_t offset) override;
	int64_t tell() override;
	[[nodiscard]] ret_t sync() override;
	std::string get_path() const override { return path; }

	[[nodiscard]] ret_t seek_to_end();
	// Leaves the position at the end; -1 on failure.
	int64_t get_size();

private:
	// A descriptor that went bad (EBADF) leaves nothing worth keeping open.
	void close_after_bad_descriptor(int err);
	// Closes where no caller takes the result (destruction, a lost descriptor).
	void close_on_the_way_out();

	FILE *stream = nullptr;
	std::string path;
	// Set before the stream opens, so a failed open leaves it set.
	qarn_file_mode mode = qarn_file_mode::NONE;
};

} // namespace qarn
