#pragma once

#include <cstdio>
#include <memory>

namespace qarn {

// Owns a C stream for readers; writers close explicitly to see the outcome.
struct stdio_closer {
	void operator()(FILE *stream) const noexcept { std::fclose(stream); }
};
using stdio_ptr = std::unique_ptr<FILE, stdio_closer>;

} // namespace qarn
