#pragma once

#include "util/file.h"
#include "util/ret_value.h"

#include <bit>
#include <cstddef>
#include <cstdint>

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

} // namespace qarn
