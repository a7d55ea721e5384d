/*
 * Hands out random challenge nonces and judges whether a nonce and count may pass. issue() puts
 * each new entry at the front of the list and use() moves a found one there, so at the cap the
 * back is the least recently used.
 */
#include "qarn/webserver/digest_nonces.h"

#include "util/panic.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>

namespace qarn {

std::string random_hex_token()
{
	unsigned char bytes[16] = {};
	if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes)))
		QARN_PANIC("No random bytes for the web interface");
	std::string out;
	for (unsigned char b : bytes)
		out += fmt::format("{:02x}", b);
	return out;
}

bool digest_count_window::take(uint64_t count) noexcept
{
	if (count < lowest_)
		return false;
	if (count - lowest_ >= WIDTH) {
		// With lowest_ 1 and count 70 the distance is 69, so shift is 6, lowest_ becomes 7 and 70
		// takes the top bit, 63.
		const uint64_t shift = count - lowest_ - (WIDTH - 1);
		// Shifting a 64-bit value by 64 or more is undefined.
		seen_ = shift >= WIDTH ? 0 : seen_ >> shift;
		lowest_ += shift;
	}
	const uint64_t bit = uint64_t{1} << (count - lowest_);
	if ((seen_ & bit) != 0)
		return false;
	seen_ |= bit;
	return true;
}

std::string digest_nonces::issue()
{
	std::string nonce = random_hex_token();
	std::lock_guard lock(mutex_);
	if (entries_.size() >= MAX_NONCES)
		entries_.pop_back();
	entries_.push_front({nonce, {}});
	return nonce;
}

nonce_use digest_nonces::use(const std::string &nonce, uint64_t count)
{
	std::lock_guard lock(mutex_);
	const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry &e) { return e.nonce == nonce; });
	if (it == entries_.end())
		return nonce_use::UNKNOWN;
	entries_.splice(entries_.begin(), entries_, it);
	return it->counts.take(count) ? nonce_use::FRESH : nonce_use::REPLAYED;
}

} // namespace qarn
