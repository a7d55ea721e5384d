#pragma once

// What this process has read off a connected TCP socket, as the kernel counts
// it: the embedded server tells nothing of what it read ahead.
// Threads: any; no state.

#include <cstdint>
#include <optional>

namespace qarn {

struct socket_bytes {
	// Taken off the socket by this process.
	uint64_t taken = 0;
	// Arrived and not taken yet.
	uint64_t waiting = 0;
	// Segments the kernel sent again: for a connection whose server has sent
	// nothing, answers to its handshake.
	uint32_t sent_again = 0;
};

// The counts of fd; nullopt where the kernel does not say (before Linux 4.1,
// or an emulator that answers TCP_INFO short).
std::optional<socket_bytes> bytes_of(int fd);

// The bytes taken off fd so far; nullopt where the kernel does not say.
std::optional<uint64_t> bytes_taken_from(int fd);

} // namespace qarn
