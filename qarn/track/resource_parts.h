#pragma once

#include "qarn/track/content_type.h"
#include "qarn/track/resource_value.h"
#include "util/ret_value.h"

#include <cstdint>

namespace qarn {

// The parts of one stored rendition as the disk cache reports them. A part
// is stored exactly when its size is not 0, and its content type is UNKNOWN
// while it is not stored. Part numbers outside 0..MAX_PARTS-1 are refused
// without touching the value.

// The change in stored bytes; 0 for a bad part number (logged).
int32_t set_part(qarn_track_full_resource_value &value, int32_t part, int32_t total_parts, int32_t size,
		 content_type_t content_type);
// The change in stored bytes, never positive.
int32_t clear_part(qarn_track_full_resource_value &value, int32_t part);
bool has_part(const qarn_track_full_resource_value &value, int32_t part) noexcept;
// FAIL_BAD_INDEX for a bad part number; otherwise changed tells whether the
// stored type changed (an UNKNOWN type never replaces a known one).
ret_t update_part_content_type(qarn_track_full_resource_value &value, int32_t part, content_type_t content_type,
			       bool &changed);

} // namespace qarn
