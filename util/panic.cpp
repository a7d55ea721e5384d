#include "util/panic.h"

#include <fmt/printf.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qarn {
namespace {

std::atomic<panic_reporter> installed_panic_reporter{nullptr};

} // namespace

void set_panic_reporter(panic_reporter reporter) noexcept
{
	installed_panic_reporter.store(reporter);
}

void qarn_panic(qarn_ffl ffl, std::string_view message)
{
	std::string line = fmt::sprintf("Panic: %s at %s", std::string(message), ffl.to_string());
	if (panic_reporter reporter = installed_panic_reporter.load()) {
		try {
			line = reporter(line);
		} catch (...) {
			// Nothing known to be safe to show is left.
			line = "Panic (the line could not be masked)";
		}
	}
	std::fputs(line.c_str(), stderr);
	std::fputc('\n', stderr);
	std::fflush(stderr);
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
