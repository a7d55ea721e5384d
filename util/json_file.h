#pragma once

// JSON in files: a whole file holding one JSON text.

#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <string>

namespace qarn {

// Parses the whole regular file at path into out (null on failure):
// FAIL_OPEN_FILE, FAIL_READ_FILE (also for a size that cannot be known or
// held: a directory, a special file) or FAIL_PARSE_ERROR.
ret_t json_object_from_file_checking(const std::string &path, json_ptr &out);

// The value of json_object_from_file_checking; null on any failure.
json_ptr json_load_file(const std::string &path);

} // namespace qarn
