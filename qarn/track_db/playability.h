#pragma once

#include <cstdint>

namespace qarn {

// Whether a track may be played here, as the track database judges it from
// the explicit filter, the zone's blocked tracks and its own checks.
enum class playability_status : int32_t {
	PLAYABLE = 0,
	NOT_PLAYABLE_EXPLICIT = 1,
	NOT_PLAYABLE_BLOCKED = 2,
	NOT_PLAYABLE_LEGAL_ALIGNMENT = 3,
};

// "PLAYABLE", "NOT_PLAYABLE_EXPLICIT", ...; "PLAYABLE" for any other value.
constexpr const char *playability_status_name(playability_status status) noexcept
{
	switch (status) {
	case playability_status::NOT_PLAYABLE_EXPLICIT: return "NOT_PLAYABLE_EXPLICIT";
	case playability_status::NOT_PLAYABLE_BLOCKED: return "NOT_PLAYABLE_BLOCKED";
	case playability_status::NOT_PLAYABLE_LEGAL_ALIGNMENT: return "NOT_PLAYABLE_LEGAL_ALIGNMENT";
	default: return "PLAYABLE";
	}
}

} // namespace qarn
