#pragma once

#include "util/file.h"
#include "util/ret_value.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace qarn {

// The byte forms in the track database files are the records' own memory
// layout, little-endian: the device and every build host are little-endian,
// and the readers copy fields straight out of the bytes.
static_assert(std::endian::native == std::endian::little);

// A value with a fixed byte form inside the track database files. Both
// operations stop at the first failing read or write and answer it unchanged.
class qarn_serializable {
public:
	virtual ~qarn_serializable() = default;

	virtual ret_t unserialize(qarn_file_interface &file) = 0;
	virtual ret_t serialize(qarn_file_interface &file) const = 0;

protected:
	qarn_serializable() = default;
	qarn_serializable(const qarn_serializable &) = default;
	qarn_serializable &operator=(const qarn_serializable &) = default;
};

// A fixed text field just read from the file must hold its terminator
// inside the field: every reader and hash stops at it. A field without one
// refuses the record (FAIL_BAD_DATA, logged with the file and offset).
ret_t check_text_field(const char *field, size_t size, const char *what, qarn_file_interface &file);

// Refuses a record whose field read from the file is out of range, logged
// like a text field without its terminator.
ret_t refuse_field(const char *what, int64_t value, qarn_file_interface &file);

// A record is put together in memory and written in one call, so a write
// that fails leaves at most one short record behind.
template <typename T>
void put_field(std::string &out, const T &value)
{
	static_assert(std::is_trivially_copyable_v<T>);
	out.append(reinterpret_cast<const char *>(&value), sizeof(value));
}

inline void put_bytes(std::string &out, const void *bytes, size_t length)
{
	out.append(static_cast<const char *>(bytes), length);
}

template <typename T>
[[nodiscard]] ret_t read_field(qarn_file_interface &file, T &value)
{
	static_assert(std::is_trivially_copyable_v<T>);
	return file.read(&value, static_cast<int32_t>(sizeof(value)));
}

template <typename T>
[[nodiscard]] ret_t write_field(qarn_file_interface &file, const T &value)
{
	static_assert(std::is_trivially_copyable_v<T>);
	return file.write(&value, static_cast<int32_t>(sizeof(value)));
}

// Reads and drops length bytes of a field no longer used, in small pieces so
// a short file ends the read where a seek would not notice it.
[[nodiscard]] ret_t skip_field(qarn_file_interface &file, size_t length);

} // namespace qarn
