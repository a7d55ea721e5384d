#pragma once

#include "qarn/log/log_tags.h"

#include <cstdint>

namespace qarn {

// Bitrate of an audio encoding; the numbers are those of the stored Bitrate
// enumeration. NA (album images) has no name of its own.
enum class bitrate_t : int32_t {
	NA = 0,
	LOW = 1,
	NORMAL = 2,
	HIGH = 3,
	EXTREME = 4,
};

// "low", "normal", "high", "extreme"; default 0 "unknown", so the JSON name
// of NA is "low" (the first row).
const name_table<bitrate_t> &bitrate_names();

// The bitrate a track is fetched and cached in: where none is configured,
// normal. The track database flags what is cached under the same rule.
constexpr bitrate_t stored_bitrate(bitrate_t configured) noexcept
{
	return configured == bitrate_t::NA ? bitrate_t::NORMAL : configured;
}

} // namespace qarn
