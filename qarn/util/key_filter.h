#pragma once

// A bit per bucket of 32-bit keys (id hashes): a clear bit says that no key
// of the bucket was added. The weighted shuffle asks in every step whether
// each track of a collection is blocked and, for those that could still win,
// whether it, its artists or its album stood in the window; for most the
// answer is no: the filter gives it with one load, where a map would probe
// and mispredict. A set bit says only "maybe": ask the map.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qarn {

class key_filter {
public:
	void add(uint32_t key) noexcept
	{
		const uint32_t b = bucket(key);
		bits_[b >> 6] |= uint64_t{1} << (b & 63);
	}
	bool may_hold(uint32_t key) const noexcept
	{
		const uint32_t b = bucket(key);
		return (bits_[b >> 6] >> (b & 63) & 1) != 0;
	}

private:
	// 16,384 buckets (2 KiB): a few hundred keys set a few percent of them,
	// a thousand about 6 %.
	static constexpr uint32_t BUCKET_BITS = 14;

	// Multiplicative hashing spreads keys that are close together, as
	// small test hashes are, over the buckets.
	static uint32_t bucket(uint32_t key) noexcept { return (key * 0x9E3779B1u) >> (32 - BUCKET_BITS); }

	std::array<uint64_t, (std::size_t{1} << BUCKET_BITS) / 64> bits_{};
};

} // namespace qarn
