#pragma once

#include <string>

namespace qarn {

// The system's text for an error number, safe on any thread.
std::string errno_text(int err);

} // namespace qarn
