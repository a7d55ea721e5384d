#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qarn {

// The block arithmetic of cache resource files: a resource is divided into
// blocks of block_size bytes, and its block map holds one bit per block,
// least significant bit first (block n is bit n & 7 of byte n >> 3).
//
// Arguments outside the contracts below come from damaged files or bad
// requests; the functions answer them harmlessly instead of stopping the
// player, and their callers refuse such input before relying on the answer.

// size rounded up to a whole number of blocks; 0 for block_size < 1.
int64_t ROUNDUP(int64_t size, int32_t block_size) noexcept;

// The number of blocks of a resource: resource_size / block_size rounded
// up; 0 for block_size < 1 or resource_size < 0.
int64_t NUM_BLOCKS(int64_t resource_size, int32_t block_size) noexcept;

// Whether block is marked in the map. A block outside the map (negative, or
// its byte at or past the end) reads as missing; no byte outside is read.
bool HAS_BLOCK(std::span<const uint8_t> map, int64_t block) noexcept;

// Marks block; false, and nothing changed, for a block outside the map.
bool set_block(std::vector<uint8_t> &map, int64_t block) noexcept;

} // namespace qarn
