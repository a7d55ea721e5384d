#pragma once

#include "util/ffl.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qarn {

// Ends the process on a broken internal invariant: writes the line
// "Panic: <message> at <place>" to standard error, after handing it to the
// crash reporter when one is installed.
[[noreturn]] void qarn_panic(qarn_ffl ffl, std::string_view message);

// Files the panic line in a crash report and gives back the line as standard
// error may show it: util/ lies below the log's secret masking, which the
// crash reporter applies. The crash reporter installs itself here when it is
// loaded; null removes it.
using panic_reporter = std::string (*)(const std::string &line);
void set_panic_reporter(panic_reporter reporter) noexcept;

// malloc that panics instead of returning null.
void *qarn_malloc(size_t size, qarn_ffl ffl);

} // namespace qarn

#define QARN_PANIC(message) (::qarn::qarn_panic(QARN_FFL, (message)))
