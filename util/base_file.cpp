#include "util/base_file.h"

#include "util/errno_text.h"
#include "util/file_ops.h"
#include "util/log_hook.h"
#include "util/panic.h"

#include <cerrno>
#include <unistd.h>

namespace qarn {

qarn_base_file::~qarn_base_file()
{
	close_on_the_way_out();
}

void qarn_base_file::close_after_bad_descriptor(int err)
{
	if (err == EBADF)
		close_on_the_way_out();
}

void qarn_base_file::close_on_the_way_out()
{
	// Nobody is left to hear the outcome; it is recorded instead.
	if (ret_t closed = close())
		util_log(util_log_severity::NOTICE, QARN_FFL, {"Closing a file nobody closed failed: ",
							       util_log_kv{"file", path}, closed});
}

ret_t qarn_base_file::open(const std::string &file_path, qarn_file_mode file_mode)
{
	if (stream != nullptr)
		qarn_panic(QARN_FFL, fmt::sprintf("File already open '%s'", path));

	const char *mode_text = get_file_mode_string(file_mode);
	mode = file_mode;
	errno = 0;
	stream = qarn_fopen(file_path, mode_text);
	if (stream == nullptr) {
		const int err = errno;
		ret_t ret = QARN_RET(err == ENOENT ? FAIL_MISS_FILE : FAIL_OPEN_FILE,
				     "Failed opening '%s' in mode '%s': errno=%d (%s)", file_path, mode_text, err,
				     errno_text(err));
		errno = err;
		return ret;
	}
	path = file_path;
	return {};
}

ret_t qarn_base_file::close()
{
	ret_t result;
	if (stream == nullptr)
		return result;

	if (mode != qarn_file_mode::READ) {
		errno = 0;
		if (std::fflush(stream) != 0) {
			const int err = errno;
			result = ret_chain_move(std::move(result),
						QARN_RET(FAIL, "Strange - fflush of '%s' failed with errno=%d Ignoring. (%s)",
							 path, err, errno_text(err)));
		}
	}
	errno = 0;
	if (std::fclose(stream) != 0) {
		const int err = errno;
		result = ret_chain_move(std::move(result),
					QARN_RET(FAIL, "Strange - fclose of '%s' failed with errno=%d Ignoring. (%s)",
						 path, err, errno_text(err)));
	}
	stream = nullptr;
	mode = qarn_file_mode::NONE;
	path.clear();
	return result;
}

ret_t qarn_base_file::read(void *buffer, int32_t length)
{
	if (mode == qarn_file_mode::WRITE)
		qarn_panic(QARN_FFL, "Don't try to read a file you opened with qarn_file_mode::WRITE!");
	// A caller that ignored an earlier failure may still hold a closed object.
	if (stream == nullptr)
		return QARN_RET(FAIL_NOT_READY, "fread filename: '%s' on a closed file", path);
	if (length < 0)
		return QARN_RET(FAIL_PARAM, "fread filename: '%s' Read of %d bytes", path, length);

	errno = 0;
	const size_t got = std::fread(buffer, 1, static_cast<size_t>(length), stream);
	if (got == static_cast<size_t>(length))
		return {};

	const int err = errno;
	const std::string name = path;
	close_after_bad_descriptor(err);
	if (stream != nullptr && std::feof(stream))
		return QARN_RET(FAIL_END_OF_FILE, "");
	return QARN_RET(FAIL_READ_FILE, "fread filename: '%s' Read %d/%d bytes errno: %d '%s'", name,
			static_cast<int32_t>(got), length, err, errno_text(err));
}

ret_t qarn_base_file::write(const void *buffer, int32_t length)
{
	if (mode == qarn_file_mode::READ)
		qarn_panic(QARN_FFL, "Don't try to write a file you opened with qarn_file_mode::READ!");
	if (stream == nullptr)
		return QARN_RET(FAIL_NOT_READY, "fwrite filename: '%s' on a closed file", path);
	if (length < 0)
		return QARN_RET(FAIL_PARAM, "fwrite filename: '%s' Write of %d bytes", path, length);

	errno = 0;
	const size_t written = std::fwrite(buffer, 1, static_cast<size_t>(length), stream);
	if (written == static_cast<size_t>(length))
		return {};

	const int err = errno;
	const std::string name = path;
	close_after_bad_descriptor(err);
	return QARN_RET(FAIL_WRITE_FILE, "fwrite filename: '%s' Wrote %d/%d bytes errno: %d '%s'", name,
			static_cast<int32_t>(written), length, err, errno_text(err));
}

ret_t qarn_base_file::seek_to(int64_t offset)
{
	if (stream == nullptr)
		return QARN_RET(FAIL_NOT_READY, "seek_to %d on a closed file: '%s'", offset, path);
	errno = 0;
	if (fseeko64(stream, offset, SEEK_SET) == 0)
		return {};
	const int err = errno;
	const std::string name = path;
	close_after_bad_descriptor(err);
	return QARN_RET(FAIL, "seek_to %d failed: '%s' errno: %d, '%s'", offset, name, err, errno_text(err));
}

ret_t qarn_base_file::seek_relative(int64_t offset)
{
	if (stream == nullptr)
		return QARN_RET(FAIL_NOT_READY, "seek_relative on a closed file: '%s'", path);
	errno = 0;
	if (fseeko64(stream, offset, SEEK_CUR) == 0)
		return {};
	const int err = errno;
	const std::string name = path;
	close_after_bad_descriptor(err);
	return QARN_RET(FAIL, "seek_relative failed: '%s' errno=%d (%s)", name, err, errno_text(err));
}

ret_t qarn_base_file::seek_to_end()
{
	if (stream == nullptr)
		return QARN_RET(FAIL_NOT_READY, "seek_to_end on a closed file: '%s'", path);
	errno = 0;
	if (fseeko64(stream, 0, SEEK_END) == 0)
		return {};
	const int err = errno;
	const std::string name = path;
	close_after_bad_descriptor(err);
	return QARN_RET(FAIL, "seek_to_end failed: '%s' errno=%d (%s)", name, err, errno_text(err));
}

int64_t qarn_base_file::tell()
{
	if (stream == nullptr)
		return -1;
	return ftello64(stream);
}

int64_t qarn_base_file::get_size()
{
	if (seek_to_end())
		return -1;
	return tell();
}

ret_t qarn_base_file::sync()
{
	if (stream == nullptr)
		return QARN_RET(FAIL_NOT_READY, "trying to sync closed file: %s", path);
	if (mode == qarn_file_mode::READ)
		qarn_panic(QARN_FFL, "Don't try to sync a file you opened with qarn_file_mode::READ!");

	errno = 0;
	if (std::fflush(stream) != 0) {
		const int err = errno;
		const std::string name = path;
		close_after_bad_descriptor(err);
		return QARN_RET(FAIL, "Strange - fflush failed on '%s'. errno=%d (%s)", name, err, errno_text(err));
	}
	// Data the device did not take is as lost as data never written.
	if (fsync(fileno(stream)) != 0) {
		const int err = errno;
		return QARN_RET(FAIL, "fsync of '%s' failed: errno=%d (%s)", path, err, errno_text(err));
	}
	return {};
}

} // namespace qarn
