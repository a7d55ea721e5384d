#include "qarn/track/resource_value.h"

#include "util/string.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace qarn {
namespace {

using resource_value_bytes = std::array<char, qarn_track_full_resource_value::SERIALIZED_SIZE>;

constexpr size_t resource_value_sizes_bytes = sizeof(int32_t) * qarn_track_full_resource_value::MAX_PARTS;

// Reads the first length bytes of the current form; a total_parts outside
// 0..MAX_PARTS would let every later part loop run past the arrays.
ret_t read_resource_value_bytes(qarn_file_interface &file, int32_t length, resource_value_bytes &bytes)
{
	if (ret_t ret = file.read(bytes.data(), length))
		return ret;
	int32_t parts;
	std::memcpy(&parts, bytes.data() + resource_value_sizes_bytes, sizeof(parts));
	if (parts < 0 || parts > qarn_track_full_resource_value::MAX_PARTS)
		return refuse_field("Resource total_parts", parts, file);
	return {};
}

} // namespace

int64_t qarn_track_full_resource_value::total_size() const noexcept
{
	const int32_t parts = std::clamp(total_parts, 0, MAX_PARTS);
	return std::accumulate(part_size.begin(), part_size.begin() + parts, int64_t{0});
}

void qarn_track_full_resource_value::update_hash() noexcept
{
	uint32_t h = fnv1a_32_bytes(FNV1A_32_BASIS, part_size.data(), resource_value_sizes_bytes);
	h = fnv1a_32_bytes(h, &total_parts, sizeof(total_parts));
	hash = fnv1a_32_bytes(h, part_content_type.data(), part_content_type.size());
}

ret_t qarn_track_full_resource_value::serialize(qarn_file_interface &file) const
{
	resource_value_bytes bytes;
	std::memcpy(bytes.data(), part_size.data(), resource_value_sizes_bytes);
	std::memcpy(bytes.data() + resource_value_sizes_bytes, &total_parts, sizeof(total_parts));
	std::memcpy(bytes.data() + LEGACY_SERIALIZED_SIZE, part_content_type.data(), MAX_PARTS);
	return file.write(bytes.data(), SERIALIZED_SIZE);
}

void qarn_track_full_resource_value::take_sizes(const char *bytes) noexcept
{
	std::memcpy(part_size.data(), bytes, resource_value_sizes_bytes);
	std::memcpy(&total_parts, bytes + resource_value_sizes_bytes, sizeof(total_parts));
}

ret_t qarn_track_full_resource_value::unserialize(qarn_file_interface &file)
{
	resource_value_bytes bytes;
	if (ret_t ret = read_resource_value_bytes(file, SERIALIZED_SIZE, bytes))
		return ret;
	take_sizes(bytes.data());
	std::memcpy(part_content_type.data(), bytes.data() + LEGACY_SERIALIZED_SIZE, MAX_PARTS);
	update_hash();
	return {};
}

ret_t qarn_track_full_resource_value::unserialize_legacy(qarn_file_interface &file)
{
	resource_value_bytes bytes;
	if (ret_t ret = read_resource_value_bytes(file, LEGACY_SERIALIZED_SIZE, bytes))
		return ret;
	take_sizes(bytes.data());
	update_hash();
	return {};
}

} // namespace qarn
