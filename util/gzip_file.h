#pragma once

#include "util/file.h"

#include <zlib.h>

namespace qarn {

// A gzip-compressed file over zlib's gzip file functions. Only READ, WRITE
// and APPEND are open modes; seeking a written file only goes forward.
class qarn_base_compressed_file final : public qarn_file_interface {
public:
	qarn_base_compressed_file() = default;
	qarn_base_compressed_file(const qarn_base_compressed_file &) = delete;
	qarn_base_compressed_file &operator=(const qarn_base_compressed_file &) = delete;
	// Closes an open file; the outcome is lost, so writers close explicitly.
	~qarn_base_compressed_file() override;

	[[nodiscard]] ret_t open(const std::string &path, qarn_file_mode mode) override;
	bool is_open() const override { return gz != nullptr; }
	[[nodiscard]] ret_t close() override;
	[[nodiscard]] ret_t read(void *buffer, int32_t length) override;
	[[nodiscard]] ret_t write(const void *buffer, int32_t length) override;
	[[nodiscard]] ret_t seek_to(int64_t offset) override;
	[[nodiscard]] ret_t seek_relative(int64_t offset) override;
	int64_t tell() override;
	[[nodiscard]] ret_t sync() override;
	std::string get_path() const override { return path; }

private:
	void close_after_bad_descriptor(int err);
	// Closes where no caller takes the result (destruction, a lost descriptor).
	void close_on_the_way_out();
	// zlib's own text for the stream's last error, empty when there is none
	// or when errno already tells it.
	std::string zlib_error_suffix() const;

	gzFile gz = nullptr;
	std::string path;
	qarn_file_mode mode = qarn_file_mode::NONE;
	// The descriptor beneath gz, which zlib does not hand out; it is needed
	// for fsync and is closed by gzclose.
	int fd = -1;
};

// A zlib result code as a result: success for Z_OK. The stream is not
// consulted, so this may be called after it is gone.
[[nodiscard]] ret_t gzerror_to_ret(gzFile file, int code);

} // namespace qarn
