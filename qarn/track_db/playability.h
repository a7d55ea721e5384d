#pragma once

#include "qarn/log/log_tags.h"

#include <cstdint>

namespace qarn {

// Whether the player may play a track now, and if not, why.
enum class playability : int32_t {
	PLAYABLE = 0,
	NOT_PLAYABLE_EXPLICIT = 1,
	NOT_PLAYABLE_BLOCKED = 2,
	NOT_PLAYABLE_LEGAL_ALIGNMENT = 3,
};

// "PLAYABLE", ...; default 0 "PLAYABLE".
const name_table<playability> &playability_names();

} // namespace qarn
