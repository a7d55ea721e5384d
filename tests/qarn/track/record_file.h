#pragma once

// A scratch file for the byte forms of track values: records are written
// through the real file layer and compared byte for byte, or read back from
// hand-made bytes.

#include "qarn/track/serializable.h"
#include "util/base_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace qarn::test {

// The little-endian bytes of a 32-bit field.
inline std::string le32(int32_t value)
{
	const auto v = static_cast<uint32_t>(value);
	return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
		static_cast<char>(v >> 24)};
}

inline std::string le16(uint16_t value)
{
	return {static_cast<char>(value), static_cast<char>(value >> 8)};
}

inline std::string le64(int64_t value)
{
	const auto v = static_cast<uint64_t>(value);
	return le32(static_cast<int32_t>(v)) + le32(static_cast<int32_t>(v >> 32));
}

// A fixed text field: the text, then zeros up to size bytes.
inline std::string text_field(const std::string &text, size_t size)
{
	std::string field = text;
	field.resize(size, '\0');
	return field;
}

class record_file {
public:
	record_file()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "track_record_XXXXXX").string();
		const int fd = ::mkstemp(pattern.data());
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			::close(fd);
		path_ = pattern;
	}
	record_file(const record_file &) = delete;
	record_file &operator=(const record_file &) = delete;
	~record_file() { ::unlink(path_.c_str()); }

	// The bytes the record writes.
	std::string bytes_of(const qarn_serializable &record)
	{
		return written_by([&](qarn_file_interface &file) { return record.serialize(file); });
	}

	// The bytes write(file) leaves in a new file.
	template <typename Write>
	std::string written_by(Write &&write)
	{
		qarn_base_file file;
		EXPECT_FALSE(file.open(path_, qarn_file_mode::WRITE));
		EXPECT_FALSE(write(file));
		EXPECT_FALSE(file.close());
		std::ifstream in(path_, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	// Reads with read(file) from a file holding exactly the bytes.
	template <typename Read>
	ret_t read_from(const std::string &bytes, Read &&read)
	{
		std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
		qarn_base_file file;
		if (ret_t ret = file.open(path_, qarn_file_mode::READ))
			return ret;
		ret_t ret = read(file);
		EXPECT_FALSE(file.close());
		return ret;
	}

	ret_t unserialize(qarn_serializable &record, const std::string &bytes)
	{
		return read_from(bytes, [&](qarn_file_interface &file) { return record.unserialize(file); });
	}

private:
	std::string path_;
};

} // namespace qarn::test
