#pragma once

// JSON in files: length-prefixed records in an open file, and whole files
// holding one JSON text.

#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <string>

namespace qarn {

class qarn_file_interface;

// The longest JSON text a record holds.
constexpr uint32_t max_json_record_length = 10'000'000;

// One record: a 4-byte length in the machine's byte order, then the compact
// text. A null value is written as length 0, which reading refuses; a text
// longer than max_json_record_length is refused before anything is written.
[[nodiscard]] ret_t write_json_to_file(qarn_file_interface &file, json_object *value);

// Reads one record and merges it into target, which is made an empty object
// first when null. A text that is not JSON leaves target unchanged.
[[nodiscard]] ret_t read_json_from_file(qarn_file_interface &file, json_ptr &target);

// Parses the whole regular file at path into out (null on failure):
// FAIL_OPEN_FILE, FAIL_READ_FILE (also for a size that cannot be known or
// held: a directory, a special file) or FAIL_PARSE_ERROR.
[[nodiscard]] ret_t json_object_from_file_checking(const std::string &path, json_ptr &out);

// The value of json_object_from_file_checking; null on any failure.
json_ptr json_load_file(const std::string &path);

} // namespace qarn
