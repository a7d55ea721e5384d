/*
 * Reads and writes a cache file at a position kept in the object rather than in the kernel. open
 * obtains the descriptor and sets the position to 0, and the seeks only change that number. read
 * and write start from it, repeat pread or pwrite until the whole length is done, and advance it
 * by the bytes moved even when they then fail. On a closed file these calls and sync return
 * FAIL_NOT_READY, while close succeeds.
 */
#include "qarn/diskcache/resource_file.h"

#include "util/errno_text.h"
#include "util/panic.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn {
namespace {

int resource_open_flags(qarn_file_mode mode)
{
	switch (mode) {
	case qarn_file_mode::READ:
		return O_RDONLY;
	case qarn_file_mode::WRITE:
		return O_WRONLY | O_CREAT | O_TRUNC;
	case qarn_file_mode::WRITE_PLUS:
		return O_RDWR | O_CREAT | O_TRUNC;
	// Neither creates nor truncates, so a missing file gives ENOENT, which open turns into
	// FAIL_MISS_FILE.
	case qarn_file_mode::READ_PLUS:
		return O_RDWR;
	case qarn_file_mode::APPEND:
		return O_WRONLY | O_CREAT | O_APPEND;
	case qarn_file_mode::NONE:
		break;
	}
	qarn_panic(QARN_FFL, "resource_file opened without a mode");
}

} // namespace

ret_t resource_file::open(const std::string &path, qarn_file_mode mode)
{
	if (is_open())
		qarn_panic(QARN_FFL, "File already open '" + path_ + "'");
	const int fd = ::open(path.c_str(), resource_open_flags(mode) | O_CLOEXEC | O_LARGEFILE, 0664);
	if (fd < 0) {
		// Saved before the message is built, since later calls may overwrite errno.
		open_errno_ = errno;
		return QARN_RET(open_errno_ == ENOENT ? FAIL_MISS_FILE : FAIL_OPEN_FILE,
				"Failed opening '%s' in mode '%s': errno=%d (%s)", path, get_file_mode_string(mode),
				open_errno_, errno_text(open_errno_));
	}
	fd_ = unique_fd(fd);
	path_ = path;
	position_ = 0;
	open_errno_ = 0;
	return {};
}

ret_t resource_file::close()
{
	if (!is_open())
		return {};
	// Moved out first so that the error message can still name the file after path_ is emptied.
	const std::string path = std::move(path_);
	path_.clear();
	if (fd_.close() != 0) {
		const int err = errno;
		return QARN_RET(FAIL, "close of '%s' failed with errno=%d (%s)", path, err, errno_text(err));
	}
	return {};
}

ret_t resource_file::read(void *buffer, int32_t length)
{
	if (!is_open())
		return QARN_RET(FAIL_NOT_READY, "read of '%s' on a closed file", path_);
	if (length < 0)
		return QARN_RET(FAIL_PARAM, "read filename: '%s' Read of %d bytes", path_, length);
	auto *bytes = static_cast<char *>(buffer);
	int32_t got = 0;
	// One pread may deliver less than asked. With 100 bytes wanted at position 50 of a 120-byte
	// file, the first call gives 70 and the next 0: the position ends at 120, the 70 bytes stay in
	// the buffer and the result is FAIL_END_OF_FILE.
	while (got < length) {
		const ssize_t n = ::pread(fd_.get(), bytes + got, static_cast<size_t>(length - got), position_ + got);
		if (n > 0) {
			got += static_cast<int32_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		position_ += got;
		if (n == 0)
			return QARN_RET(FAIL_END_OF_FILE, "");
		const int err = errno;
		return QARN_RET(FAIL_READ_FILE, "read filename: '%s' Read %d/%d bytes errno: %d '%s'", path_, got,
				length, err, errno_text(err));
	}
	position_ += got;
	return {};
}

ret_t resource_file::write(const void *buffer, int32_t length)
{
	if (!is_open())
		return QARN_RET(FAIL_NOT_READY, "write of '%s' on a closed file", path_);
	if (length < 0)
		return QARN_RET(FAIL_PARAM, "write filename: '%s' Write of %d bytes", path_, length);
	const auto *bytes = static_cast<const char *>(buffer);
	int32_t written = 0;
	while (written < length) {
		const ssize_t n =
			::pwrite(fd_.get(), bytes + written, static_cast<size_t>(length - written), position_ + written);
		if (n > 0) {
			written += static_cast<int32_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		// A pwrite that stores nothing without failing sets no errno, so it is reported as a full
		// disk instead of being retried endlessly.
		const int err = n < 0 ? errno : ENOSPC;
		position_ += written;
		return QARN_RET(FAIL_WRITE_FILE, "write filename: '%s' Wrote %d/%d bytes errno: %d '%s'", path_,
				written, length, err, errno_text(err));
	}
	position_ += written;
	return {};
}

ret_t resource_file::seek_to(int64_t offset)
{
	if (!is_open())
		return QARN_RET(FAIL_NOT_READY, "seek_to %d on a closed file: '%s'", offset, path_);
	if (offset < 0)
		return QARN_RET(FAIL, "seek_to %d failed: '%s' errno: %d, '%s'", offset, path_, EINVAL,
				errno_text(EINVAL));
	position_ = offset;
	return {};
}

ret_t resource_file::seek_relative(int64_t offset)
{
	// From position 100, an offset of -150 asks for -50; seek_to refuses it and the position stays
	// 100.
	return seek_to(position_ + offset);
}

ret_t resource_file::sync()
{
	if (!is_open())
		return QARN_RET(FAIL_NOT_READY, "trying to sync closed file: %s", path_);
	if (::fsync(fd_.get()) != 0) {
		const int err = errno;
		return QARN_RET(FAIL, "fsync of '%s' failed: errno=%d (%s)", path_, err, errno_text(err));
	}
	return {};
}

int64_t resource_file::get_size() const
{
	struct stat64 status;
	if (!is_open() || ::fstat64(fd_.get(), &status) != 0)
		return -1;
	return status.st_size;
}

} // namespace qarn
