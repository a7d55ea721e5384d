/*
 * Keeps the sizes and content types of a rendition's parts, and reports each change in stored
 * bytes as a signed difference that a caller can add to a running total. Part numbers are checked
 * before they index the arrays, and every change is followed by the value's update_hash.
 */
#include "qarn/track/resource_parts.h"

#include "qarn/log/log.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

bool part_in_range(int32_t part) noexcept
{
	return part >= 0 && part < qarn_track_full_resource_value::MAX_PARTS;
}

} // namespace

bool has_part(const qarn_track_full_resource_value &value, int32_t part) noexcept
{
	// The range test must come first, as it keeps the array from being read with a bad index.
	return part_in_range(part) && value.part_size[part] != 0;
}

ret_t update_part_content_type(qarn_track_full_resource_value &value, int32_t part, content_type_t content_type,
			       bool &changed)
{
	changed = false;
	if (!part_in_range(part))
		return QARN_RET(FAIL_BAD_INDEX, "");
	const content_type_t old = value.part_content_type[part];
	if (content_type == content_type_t::UNKNOWN || content_type == old)
		return {};
	// The first known type is stored silently; only replacing one known type by another is worth a
	// warning.
	if (old != content_type_t::UNKNOWN)
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("Part %d content_type change from %s to %s", part,
						    content_type_to_string(old), content_type_to_string(content_type)));
	value.part_content_type[part] = content_type;
	value.update_hash();
	changed = true;
	return {};
}

// The result is new size minus old: a new part of 100 bytes gives 100, and setting it again to 150
// gives 50.
int32_t set_part(qarn_track_full_resource_value &value, int32_t part, int32_t total_parts, int32_t size,
		 content_type_t content_type)
{
	// The stored count bounds every loop over the arrays.
	if (!part_in_range(part) || total_parts < 0 || total_parts > qarn_track_full_resource_value::MAX_PARTS) {
		QARN_LOG(LOG_TRACKDB, log_severity::ERROR)
			.append_string(fmt::sprintf("Part %d of %d parts is out of range, not stored", part, total_parts));
		return 0;
	}
	// The part number is already checked, so the update cannot fail with a bad index. It runs
	// before the size comparison, so a new type is kept even when the size is unchanged and 0 is
	// returned.
	bool changed = false;
	(void)update_part_content_type(value, part, content_type, changed);
	const int32_t old_size = value.part_size[part];
	if (old_size != 0) {
		if (size == old_size && total_parts == value.total_parts)
			return 0;
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf(
				"Part %d was set again, and changed from resource_size %d to %d, total_parts %d to %d",
				part, old_size, size, value.total_parts, total_parts));
	}
	value.total_parts = total_parts;
	value.part_size[part] = size;
	value.update_hash();
	return size - old_size;
}

int32_t clear_part(qarn_track_full_resource_value &value, int32_t part)
{
	// Also stops part numbers out of range, for which has_part is false.
	if (!has_part(value, part)) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_string(fmt::sprintf("Part %d was double cleared", part));
		return 0;
	}
	const int32_t old_size = value.part_size[part];
	value.part_size[part] = 0;
	// Back to UNKNOWN, so the next set_part can store another type without the change warning.
	value.part_content_type[part] = content_type_t::UNKNOWN;
	value.update_hash();
	return -old_size;
}

} // namespace qarn
