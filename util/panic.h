#pragma once

#include "util/ffl.h"

#include <cstddef>
#include <string_view>

namespace qarn {

// Ends the process on a broken internal invariant, after a crash report.
[[noreturn]] void qarn_panic(qarn_ffl ffl, std::string_view message);

// malloc that panics instead of returning null.
void *qarn_malloc(size_t size, qarn_ffl ffl);

} // namespace qarn

#define QARN_PANIC(message) (::qarn::qarn_panic(QARN_FFL, (message)))
