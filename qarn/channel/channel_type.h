#pragma once

#include <cstdint>

namespace qarn {

// The stored numbering (protos/shared); declared in enums.pb.h.
enum PlaybackSourceType : int;

// The kind of a channel; 0 stands for no channel. The stored
// PlaybackSourceType is numbered the same.
enum class qarn_channel_type : int32_t {
	NONE = 0,
	SCHEDULE = 1,
	COLLECTION = 2,
};

// "schedule", "collection"; "unknown" for anything else.
const char *channel_type_name(qarn_channel_type type) noexcept;

// Values without a row become NONE / PLAYBACK_SOURCE_TYPE_UNKNOWN.
PlaybackSourceType channel_type_to_data(qarn_channel_type type) noexcept;
qarn_channel_type channel_type_from_data(int stored) noexcept;

} // namespace qarn
