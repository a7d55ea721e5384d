#include "qarn/track/serializable.h"

#include "qarn/log/log.h"

#include <cstring>

namespace qarn {

ret_t check_text_field(const char *field, size_t size, const char *what, qarn_file_interface &file)
{
	if (std::memchr(field, '\0', size) != nullptr)
		return {};
	ret_t ret = QARN_RET(FAIL_BAD_DATA, "%s without terminator in its %d bytes in '%s' before offset %d",
			     what, size, file.get_path(), file.tell());
	QARN_LOG_FAILURE(ret, LOG_TRACKDB, log_severity::ERROR);
	return ret;
}

ret_t refuse_field(const char *what, int64_t value, qarn_file_interface &file)
{
	ret_t ret = QARN_RET(FAIL_BAD_DATA, "%s out of range: %d in '%s' before offset %d", what, value,
			     file.get_path(), file.tell());
	QARN_LOG_FAILURE(ret, LOG_TRACKDB, log_severity::ERROR);
	return ret;
}

ret_t skip_field(qarn_file_interface &file, size_t length)
{
	char piece[32];
	while (length > 0) {
		const size_t n = length < sizeof(piece) ? length : sizeof(piece);
		if (ret_t ret = file.read(piece, static_cast<int32_t>(n)))
			return ret;
		length -= n;
	}
	return {};
}

} // namespace qarn
