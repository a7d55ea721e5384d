#include "util/gzip_file.h"

#include "util/errno_text.h"
#include "util/log_hook.h"
#include "util/panic.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qarn {
namespace {

// zlib refuses many seeks without a system error; only a real one is shown.
std::string errno_suffix(int err)
{
	if (err == 0)
		return {};
	return fmt::sprintf(" errno=%d (%s)", err, errno_text(err));
}

} // namespace

[[nodiscard]] ret_t gzerror_to_ret(gzFile, int code)
{
	if (code == Z_OK)
		return {};
	if (code == Z_ERRNO) {
		const int err = errno;
		if (err == 0)
			return QARN_RET(FAIL, "gzerror was Z_ERRNO, but errno was 0. Should not be possible");
		return QARN_RET(FAIL, "gzerror: Z_ERRNO, errno: '%s'", errno_text(err));
	}
	// zError indexes its table without a bounds check.
	const bool known = code >= Z_VERSION_ERROR && code <= Z_NEED_DICT;
	return QARN_RET(FAIL, "gzerror: '%s'", known ? zError(code) : "");
}

qarn_base_compressed_file::~qarn_base_compressed_file()
{
	close_on_the_way_out();
}

void qarn_base_compressed_file::close_after_bad_descriptor(int err)
{
	if (err == EBADF)
		close_on_the_way_out();
}

void qarn_base_compressed_file::close_on_the_way_out()
{
	// Nobody is left to hear the outcome; it is recorded instead.
	if (ret_t closed = close())
		util_log(util_log_severity::NOTICE, QARN_FFL, {"Closing a file nobody closed failed: ",
							       util_log_kv{"file", path}, closed});
}

std::string qarn_base_compressed_file::zlib_error_suffix() const
{
	if (gz == nullptr)
		return {};
	int code = Z_OK;
	const char *text = gzerror(gz, &code);
	if (code == Z_OK || code == Z_ERRNO || text == nullptr)
		return {};
	return fmt::sprintf(" zlib: '%s'", text);
}

ret_t qarn_base_compressed_file::open(const std::string &file_path, qarn_file_mode file_mode)
{
	if (gz != nullptr)
		qarn_panic(QARN_FFL, fmt::sprintf("File already open '%s'", path));

	const char *mode_text = nullptr;
	int flags = O_CLOEXEC;
	switch (file_mode) {
	case qarn_file_mode::WRITE:
		mode_text = "wb";
		flags |= O_WRONLY | O_CREAT | O_TRUNC;
		break;
	case qarn_file_mode::APPEND:
		mode_text = "ab";
		flags |= O_WRONLY | O_CREAT | O_APPEND;
		break;
	case qarn_file_mode::READ:
		mode_text = "rb";
		flags |= O_RDONLY;
		break;
	default:
		qarn_panic(QARN_FFL, fmt::sprintf("Invalid file mode: %d", static_cast<int32_t>(file_mode)));
	}
	mode = file_mode;

	// The descriptor is opened here rather than by zlib so that sync can
	// reach it; the flags are the ones zlib would use for the mode.
	errno = 0;
	const int new_fd = ::open(file_path.c_str(), flags | O_LARGEFILE, 0666);
	int err = errno;
	gzFile new_gz = nullptr;
	if (new_fd >= 0) {
		errno = 0;
		new_gz = gzdopen(new_fd, mode_text);
		if (new_gz == nullptr) {
			err = errno != 0 ? errno : ENOMEM;
			::close(new_fd);
		}
	}
	if (new_gz == nullptr)
		return QARN_RET(err == ENOENT ? FAIL_MISS_FILE : FAIL_OPEN_FILE,
				"Failed opening '%s' in mode '%s': errno=%d (%s)", file_path, mode_text, err,
				errno_text(err));
	gz = new_gz;
	fd = new_fd;
	path = file_path;
	return {};
}

ret_t qarn_base_compressed_file::close()
{
	ret_t result;
	if (gz == nullptr)
		return result;

	if (mode != qarn_file_mode::READ) {
		errno = 0;
		const int code = gzflush(gz, Z_FINISH);
		if (code != Z_OK) {
			result = ret_chain_move(std::move(result),
						QARN_RET(FAIL, "Strange - gzflush of '%s' failed, Ignoring.", path));
			result = ret_chain_move(std::move(result), gzerror_to_ret(gz, code));
		}
	}
	errno = 0;
	const int code = gzclose(gz);
	if (code != Z_OK) {
		result = ret_chain_move(std::move(result),
					QARN_RET(FAIL, "Strange - gzclose of '%s' failed, Ignoring.", path));
		result = ret_chain_move(std::move(result), gzerror_to_ret(nullptr, code));
	}
	gz = nullptr;
	fd = -1;
	mode = qarn_file_mode::NONE;
	path.clear();
	return result;
}

ret_t qarn_base_compressed_file::read(void *buffer, int32_t length)
{
	if (mode == qarn_file_mode::WRITE)
		qarn_panic(QARN_FFL, "Don't try to read a file you opened with qarn_file_mode::WRITE!");
	if (length < 0)
		return QARN_RET(FAIL_PARAM, "fread filename: '%s' Read of %d bytes", path, length);

	errno = 0;
	const z_size_t got = gzfread(buffer, 1, static_cast<z_size_t>(length), gz);
	const int err = errno;
	const std::string name = path;
	close_after_bad_descriptor(err);
	// Tested before the count: once the end was met, even an empty read fails.
	if (gz != nullptr && gzeof(gz))
		return QARN_RET(FAIL_END_OF_FILE, "");
	if (got == static_cast<z_size_t>(length))
		return {};
	return QARN_RET(FAIL_READ_FILE, "fread filename: '%s' Read %d/%d bytes errno: %d '%s'%s", name,
			static_cast<int32_t>(got), length, err, errno_text(err), zlib_error_suffix());
}

ret_t qarn_base_compressed_file::write(const void *buffer, int32_t length)
{
	if (mode == qarn_file_mode::READ)
		qarn_panic(QARN_FFL, "Don't try to write a file you opened with qarn_file_mode::READ!");
	if (length < 0)
		return QARN_RET(FAIL_PARAM, "fwrite filename: '%s' Write of %d bytes", path, length);

	errno = 0;
	const z_size_t written = gzfwrite(buffer, 1, static_cast<z_size_t>(length), gz);
	const int err = errno;
	if (written == static_cast<z_size_t>(length))
		return {};
	const std::string name = path;
	const std::string zlib_text = zlib_error_suffix();
	close_after_bad_descriptor(err);
	return QARN_RET(FAIL_WRITE_FILE, "fwrite filename: '%s' Wrote %d/%d bytes errno: %d '%s'%s", name,
			static_cast<int32_t>(written), length, err, errno_text(err), zlib_text);
}

ret_t qarn_base_compressed_file::seek_to(int64_t offset)
{
	errno = 0;
	if (gzseek64(gz, offset, SEEK_SET) != -1)
		return {};
	return QARN_RET(FAIL, "seek_to %d failed: '%s'%s%s", offset, path, errno_suffix(errno),
			zlib_error_suffix());
}

ret_t qarn_base_compressed_file::seek_relative(int64_t offset)
{
	errno = 0;
	if (gzseek64(gz, offset, SEEK_CUR) != -1)
		return {};
	return QARN_RET(FAIL, "seek_relative %d failed: '%s'%s%s", offset, path, errno_suffix(errno),
			zlib_error_suffix());
}

int64_t qarn_base_compressed_file::tell()
{
	return gztell64(gz);
}

ret_t qarn_base_compressed_file::sync()
{
	if (gz == nullptr)
		return QARN_RET(FAIL_NOT_READY, "");
	if (mode == qarn_file_mode::READ)
		qarn_panic(QARN_FFL, "Don't try to sync a file you opened with qarn_file_mode::READ!");

	errno = 0;
	const int code = gzflush(gz, Z_FULL_FLUSH);
	const int err = errno;
	if (err == EBADF) {
		// The stream is closed below; what is reported must not touch it.
		const std::string name = path;
		close_on_the_way_out();
		errno = err;
		return ret_chain_move(QARN_RET(FAIL, "Strange - gzflush of '%s' Ignoring.", name),
				      gzerror_to_ret(nullptr, code != Z_OK ? code : Z_ERRNO));
	}

	ret_t result;
	if (code != Z_OK) {
		result = QARN_RET(FAIL, "Strange - gzflush of '%s' Ignoring.", path);
		errno = err;
		result = ret_chain_move(std::move(result), gzerror_to_ret(gz, code));
	}
	// Data the device did not take is as lost as data never written.
	if (fsync(fd) != 0) {
		const int sync_err = errno;
		result = ret_chain_move(std::move(result), QARN_RET(FAIL, "fsync of '%s' failed: errno=%d (%s)",
								    path, sync_err, errno_text(sync_err)));
	}
	return result;
}

} // namespace qarn
