#pragma once

// What this process has read off a connected TCP socket, as the kernel counts
// it: the embedded server tells nothing of what it read ahead.
// Threads: any; no state.

#include <cstdint>
#include <optional>

namespace qarn {

// The bytes taken off fd so far; nullopt where the kernel does not say (before
// Linux 4.1, or an emulator that answers TCP_INFO short).
std::optional<uint64_t> bytes_taken_from(int fd);

} // namespace qarn
