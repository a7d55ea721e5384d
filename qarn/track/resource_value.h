#pragma once

#include "qarn/track/content_type.h"
#include "qarn/track/serializable.h"

#include <array>
#include <cstdint>

namespace qarn {

// What is stored of one rendition: up to MAX_PARTS parts, each its own file
// in the disk cache. The part operations of the track record change the
// fields and call update_hash.
class qarn_track_full_resource_value final : public qarn_serializable {
public:
	static constexpr int32_t MAX_PARTS = 32;
	// part_size, total_parts, part_content_type.
	static constexpr int32_t SERIALIZED_SIZE = 4 * MAX_PARTS + 4 + MAX_PARTS;
	// The form of the oldest records: without part_content_type.
	static constexpr int32_t LEGACY_SERIALIZED_SIZE = 4 * MAX_PARTS + 4;

	qarn_track_full_resource_value() noexcept { update_hash(); }

	// The sum of the first total_parts sizes (at most MAX_PARTS of them).
	int64_t total_size() const noexcept;
	uint32_t get_hash() const noexcept { return hash; }
	void update_hash() noexcept;

	ret_t serialize(qarn_file_interface &file) const override;
	// Both reads refuse (FAIL_BAD_DATA) a total_parts outside 0..MAX_PARTS
	// and then keep the value as it was; the hash is recomputed.
	ret_t unserialize(qarn_file_interface &file) override;
	// Leaves part_content_type as it was.
	ret_t unserialize_legacy(qarn_file_interface &file);

	// Bytes of each part as stored; 0 where the part is not stored.
	std::array<int32_t, MAX_PARTS> part_size{};
	// Parts of the rendition in all, 0..MAX_PARTS.
	int32_t total_parts = 0;
	// UNKNOWN where none was recorded.
	std::array<content_type_t, MAX_PARTS> part_content_type{};

private:
	void take_sizes(const char *bytes) noexcept;

	uint32_t hash = 0;
};

} // namespace qarn
