#include "util/file_string.h"

namespace qarn {

[[nodiscard]] ret_t write_string(qarn_file_interface &file, const std::string &text)
{
	if (text.size() > static_cast<size_t>(max_string_record_length))
		return QARN_RET(FAIL_BAD_DATA, "String suspiciously large (%d): '%s' for '%s'", text.size(), text,
				file.get_path());

	const int32_t length = static_cast<int32_t>(text.size());
	if (ret_t ret = file.write(&length, sizeof(length)))
		return ret;
	return file.write(text.data(), length);
}

[[nodiscard]] ret_t read_string(qarn_file_interface &file, std::string &text)
{
	int32_t length = 0;
	if (ret_t ret = file.read(&length, sizeof(length)))
		return ret;
	// Taken as unsigned, so every negative length is refused as well.
	if (static_cast<uint32_t>(length) > static_cast<uint32_t>(max_string_record_length))
		return QARN_RET(FAIL_BAD_DATA, "String length unexpectedly large: %d in '%s'", length,
				file.get_path());

	text.resize(static_cast<size_t>(length));
	return file.read(text.data(), length);
}

} // namespace qarn
