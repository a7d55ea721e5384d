#include "util/panic.h"

#include "qarn/crash_reporter.h"

#include <fmt/printf.h>

#include <cstdlib>

namespace qarn {

void qarn_panic(qarn_ffl ffl, std::string_view message)
{
	qarn_sentry_panic(message, ffl);
	// A segmentation fault, so the crash handler and core dump see the
	// panicking thread; the trap covers a platform where the write succeeds.
	*static_cast<volatile int *>(nullptr) = 0;
	__builtin_trap();
}

void *qarn_malloc(size_t size, qarn_ffl ffl)
{
	void *block = std::malloc(size);
	if (block == nullptr)
		qarn_panic(ffl, fmt::sprintf("Malloc of size %zu failed", size));
	return block;
}

} // namespace qarn
