#pragma once

#include "qarn/log/log_tags.h"
#include "qarn/track/resource_key.h"

#include <cstdint>

namespace qarn {

// The disk cache's fixed resource slots: one open resource per user.
enum class resource_id : int32_t {
	AUDIO_STREAM = 0,   // the engine's streaming worker
	AUDIO_PREFETCH = 1, // the engine's prefetch worker
	IMAGE_DATA = 2,     // album images
	MAX_RESOURCE_ID = 3, // the number of slots, never a resource
};

constexpr int32_t RESOURCE_SLOT_COUNT = static_cast<int32_t>(resource_id::MAX_RESOURCE_ID);

// "AUDIO_STREAM", "AUDIO_PREFETCH", "IMAGE_DATA", "MAX_RESOURCE_ID"; a value
// or name without a row maps to AUDIO_STREAM.
const name_table<resource_id> &resource_id_names();

// The metric category of a kind of resource: "audio", "image", "session",
// "unknown". The resource type names themselves live with the resource key.
const name_table<resource_type> &resource_type_categories();

} // namespace qarn
