/*
 * Converts between byte sizes and block counts of a cached resource and reads and sets the bits of
 * its block map; both bit functions check the range before they touch the map.
 */
#include "qarn/diskcache/block_map.h"

namespace qarn {

int64_t ROUNDUP(int64_t size, int32_t block_size) noexcept
{
	return NUM_BLOCKS(size, block_size) * block_size;
}

int64_t NUM_BLOCKS(int64_t resource_size, int32_t block_size) noexcept
{
	if (block_size < 1 || resource_size < 0)
		return 0;
	// With 256-byte blocks, 1000 bytes give (1000 + 255) / 256 = 4 blocks, so ROUNDUP yields 1024.
	return (resource_size + block_size - 1) / block_size;
}

bool HAS_BLOCK(std::span<const uint8_t> map, int64_t block) noexcept
{
	if (block < 0 || (block >> 3) >= static_cast<int64_t>(map.size()))
		return false;
	return (map[block >> 3] & (1u << (block & 7))) != 0;
}

bool set_block(std::vector<uint8_t> &map, int64_t block) noexcept
{
	if (block < 0 || (block >> 3) >= static_cast<int64_t>(map.size()))
		return false;
	// Block 10 is bit 2 of byte 1, mask 0x04; marking it twice changes nothing.
	map[block >> 3] |= static_cast<uint8_t>(1u << (block & 7));
	return true;
}

} // namespace qarn
