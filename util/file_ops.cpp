#include "util/file_ops.h"

#include "util/errno_text.h"
#include "util/stdio_ptr.h"
#include "util/unique_fd.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn {
namespace {

// getline's buffer, which it may move on every call.
struct line_buffer {
	char *data = nullptr;
	size_t capacity = 0;

	line_buffer() = default;
	line_buffer(const line_buffer &) = delete;
	line_buffer &operator=(const line_buffer &) = delete;
	~line_buffer() { std::free(data); }
};

// The directory that holds path, for syncing a rename into it.
std::string parent_directory(const std::string &path)
{
	const size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	if (slash == 0)
		return "/";
	return path.substr(0, slash);
}

// 0, or the errno of the failed step.
int write_all(int fd, const std::string &data)
{
	size_t done = 0;
	while (done < data.size()) {
		const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		done += static_cast<size_t>(n);
	}
	return 0;
}

// Makes a finished rename survive a power cut. 0, or the errno of the failed step.
int sync_directory(const std::string &directory)
{
	unique_fd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
	if (!dir.is_valid() || fsync(dir.get()) != 0)
		return errno;
	return dir.close() == 0 ? 0 : errno;
}

// A temporary beside path that no other writer holds: two writers of one
// file each rename their own whole copy, so the file ends as one of them.
// 0, or the errno of the failed open.
int open_unique_temp(const std::string &path, mode_t mode, std::string &temp, unique_fd &fd)
{
	static std::atomic<uint32_t> sequence{0};
	constexpr int attempts = 100;
	int err = 0;
	for (int i = 0; i < attempts; ++i) {
		temp = fmt::format("{}.tmp.{}.{}", path, ::getpid(), sequence.fetch_add(1, std::memory_order_relaxed));
		fd = unique_fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_LARGEFILE, mode)};
		if (fd.is_valid())
			return 0;
		err = errno;
		if (err != EEXIST)
			break;
	}
	return err;
}

} // namespace

FILE *qarn_fopen(const char *path, const char *mode)
{
	return ::fopen64(path, mode);
}

FILE *qarn_fopen(const std::string &path, const char *mode)
{
	return qarn_fopen(path.c_str(), mode);
}

int qarn_stat(const std::string &path, struct stat64 *buffer)
{
	return ::stat64(path.c_str(), buffer);
}

[[nodiscard]] ret_t write_file_from_string(const std::string &path, const std::string &data, mode_t mode)
{
	std::string temp;
	unique_fd fd;
	if (const int err = open_unique_temp(path, mode, temp, fd); err != 0)
		return QARN_RET(FAIL_OPEN_FILE, "Failed to open '%s' to write: errno=%d (%s)", temp, err,
				errno_text(err));

	ret_t result;
	if (const int err = write_all(fd.get(), data); err != 0)
		result = QARN_RET(FAIL_WRITE_FILE, "Failed to write data  to '%s': errno=%d (%s)", temp, err,
				  errno_text(err));
	else if (fsync(fd.get()) != 0) {
		const int err = errno;
		result = QARN_RET(FAIL_WRITE_FILE, "Failed to sync '%s': errno=%d (%s)", temp, err,
				  errno_text(err));
	}
	if (fd.close() != 0 && !result) {
		const int err = errno;
		result = QARN_RET(FAIL_WRITE_FILE, "Failed to close '%s': errno=%d (%s)", temp, err,
				  errno_text(err));
	}
	if (!result && ::rename(temp.c_str(), path.c_str()) != 0) {
		const int err = errno;
		result = QARN_RET(FAIL_RENAME, "Failed to rename '%s' to '%s': errno=%d (%s)", temp, path, err,
				  errno_text(err));
	}
	if (result) {
		::unlink(temp.c_str());
		return result;
	}

	const std::string directory = parent_directory(path);
	if (const int err = sync_directory(directory); err != 0)
		return QARN_RET(FAIL_WRITE_FILE, "Failed to sync directory '%s' after writing '%s': errno=%d (%s)",
				directory, path, err, errno_text(err));
	return {};
}

[[nodiscard]] ret_t read_file_to_string(const std::string &path, std::string &out)
{
	stdio_ptr file{qarn_fopen(path, "rb")};
	if (!file) {
		const int err = errno;
		return QARN_RET(FAIL_OPEN_FILE, "Failed to open '%s': errno=%d (%s)", path, err, errno_text(err));
	}

	// The size comes from the open file itself: a directory or a device
	// opens fine but has no length to read.
	struct stat64 status {};
	if (fstat64(fileno(file.get()), &status) != 0) {
		const int err = errno;
		return QARN_RET(FAIL_READ_FILE, "Failed to get the size of '%s': errno=%d (%s)", path, err,
				errno_text(err));
	}
	if (!S_ISREG(status.st_mode))
		return QARN_RET(FAIL_READ_FILE, "Failed to get the size of '%s': not a regular file", path);

	const int64_t size = status.st_size;
	std::string text;
	try {
		if (static_cast<uint64_t>(size) > text.max_size())
			throw std::length_error("file too large");
		text.resize(static_cast<size_t>(size));
	} catch (const std::exception &) {
		return QARN_RET(FAIL_MALLOC, "Failed to make room for %d bytes of '%s'", size, path);
	}

	errno = 0;
	const size_t got = std::fread(text.data(), 1, text.size(), file.get());
	if (got != text.size()) {
		const int err = errno;
		return QARN_RET(FAIL, "Failed to fully read file '%s': %d vs %d errno=%d (%s)", path, got, size, err,
				errno_text(err));
	}
	out = std::move(text);
	return {};
}

[[nodiscard]] ret_t read_file_to_string_with_separator(const std::string &path, const std::string &separator,
					 std::string &out)
{
	stdio_ptr file{qarn_fopen(path, "r")};
	if (!file) {
		const int err = errno;
		return QARN_RET(FAIL, "Failed to open '%s': errno=%d (%s)", path, err, errno_text(err));
	}

	std::string text;
	line_buffer line;
	ssize_t length;
	errno = 0;
	while ((length = getline(&line.data, &line.capacity, file.get())) >= 0) {
		size_t kept = static_cast<size_t>(length);
		if (kept > 0 && line.data[kept - 1] == '\n')
			--kept;
		text.append(line.data, kept);
		text += separator;
	}
	// A read error would otherwise pass for the end of the file.
	if (std::ferror(file.get())) {
		const int err = errno;
		return QARN_RET(FAIL_READ_FILE, "Failed to read '%s' after %d bytes: errno=%d (%s)", path,
				text.size(), err, errno_text(err));
	}
	out = std::move(text);
	return {};
}

[[nodiscard]] ret_t qarn_copy_file(const std::string &destination, const std::string &source)
{
	stdio_ptr from{qarn_fopen(source, "rb")};
	if (!from) {
		const int err = errno;
		return QARN_RET(FAIL_ACCESS_DENIED, "%s: errno=%d (%s)", source, err, errno_text(err));
	}
	stdio_ptr to{qarn_fopen(destination, "wb")};
	if (!to) {
		const int err = errno;
		return QARN_RET(FAIL_WRITE_FILE, "%s: errno=%d (%s)", destination, err, errno_text(err));
	}

	ret_t result;
	char buffer[4096];
	for (;;) {
		errno = 0;
		const size_t got = std::fread(buffer, 1, sizeof(buffer), from.get());
		if (got == 0) {
			// A read error must not pass for the end of the source.
			if (std::ferror(from.get())) {
				const int err = errno;
				result = QARN_RET(FAIL_READ_FILE, "Failed to read '%s': errno=%d (%s)", source, err,
						  errno_text(err));
			}
			break;
		}
		errno = 0;
		const size_t written = std::fwrite(buffer, 1, got, to.get());
		if (written != got) {
			const int err = errno;
			result = QARN_RET(FAIL, "Only managed to write %zu bytes of %zu bytes read to '%s': errno=%d (%s)",
					  written, got, destination, err, errno_text(err));
			break;
		}
	}

	// Closing writes out what the stream still buffers; its failure is a
	// failed copy.
	errno = 0;
	if (std::fclose(to.release()) != 0 && !result) {
		const int err = errno;
		result = QARN_RET(FAIL_WRITE_FILE, "Failed to close '%s': errno=%d (%s)", destination, err,
				  errno_text(err));
	}
	return result;
}

[[nodiscard]] ret_t checked_unlink(const std::string &path)
{
	if (path.empty())
		return QARN_RET(FAIL, "Unlink of '' failed - no filename");

	errno = 0;
	if (::unlink(path.c_str()) == 0)
		return {};
	const int err = errno;
	switch (err) {
	case ENOENT:
		return QARN_RET(FAIL_MISS_FILE, "Unlink of '%s' failed: errno=ENOENT (%s)", path, errno_text(err));
	case EACCES:
		return QARN_RET(FAIL_ACCESS_DENIED, "Unlink of '%s' failed: errno=EACCESS (%s)", path,
				errno_text(err));
	case EPERM:
		return QARN_RET(FAIL_UNSUPPORTED, "Unlink of '%s' failed: errno=EPERM (%s)", path, errno_text(err));
	default:
		return QARN_RET(FAIL, "Unlink of '%s' failed: errno=%i (%s)", path, err, errno_text(err));
	}
}

ret_t rename_durably(const std::string &from, const std::string &to)
{
	if (::rename(from.c_str(), to.c_str()) != 0) {
		const int err = errno;
		return QARN_RET(FAIL_RENAME, "Rename failed: '%s' -> '%s', errno=%d", from, to, err);
	}
	if (const int err = sync_directory(parent_directory(to)); err != 0)
		return QARN_RET(FAIL, "Failed to sync the directory of '%s': errno=%d", to, err);
	return {};
}

} // namespace qarn
