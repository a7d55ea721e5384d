#pragma once

// The nonces the web interface has handed out in its Digest challenges and,
// for each, the counts its answers used. Any thread: one mutex guards the
// table; nothing is called out under it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace qarn {

// 32 hex digits from the kernel's random source.
std::string random_hex_token();

// The counts one nonce's answers used: a window above the lowest kept.
// A browser answers its parallel requests out of order, so a count is
// refused only when it was used before or lies below the window.
class digest_count_window {
public:
	static constexpr uint64_t WIDTH = 64;

	// True, and the count is remembered, when it may be used.
	bool take(uint64_t count) noexcept;

private:
	uint64_t lowest_ = 1;
	// Bit i stands for the count lowest_ + i.
	uint64_t seen_ = 0;
};

enum class nonce_use { FRESH, REPLAYED, UNKNOWN };

class digest_nonces {
public:
	// Nonces remembered; the least recently used is forgotten first.
	static constexpr size_t MAX_NONCES = 128;

	// A new nonce, remembered from now on.
	std::string issue();
	// Whether an answer with this nonce and count may pass; a fresh one
	// marks the count used. UNKNOWN for a nonce never issued or forgotten.
	nonce_use use(const std::string &nonce, uint64_t count);

private:
	struct entry {
		std::string nonce;
		digest_count_window counts;
	};

	std::mutex mutex_;
	// The most recently used first.
	std::list<entry> entries_;
};

} // namespace qarn
