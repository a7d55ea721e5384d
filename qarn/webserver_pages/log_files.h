#pragma once

// The files of the log directory that the pages may show or send. Any thread.

#include <string>

namespace qarn {

// The path of the regular file called name that dir lists, not following a
// link; empty when dir is empty or lists no such file. Nothing of name
// becomes part of a path unless the listing holds it.
std::string find_log_file(const std::string &dir, const std::string &name);

} // namespace qarn
