#pragma once

#include <cstdint>

namespace qarn {

// Whether a channel (or one of its slots) has something to play now. Slots
// answer only active_slot, active_slot_has_no_playable_content,
// collection_empty and collection_not_loaded; the rest belong to channels
// and the scheduler.
enum class channel_state : int32_t {
	unknown = 0,
	nothing_scheduled = 1,
	no_slots = 2,
	active_slot = 3,
	no_active_slot = 4,
	no_active_slot_but_playing = 5,
	active_slot_has_no_playable_content = 6,
	slots_not_loaded = 7,
	collection_empty = 8,
	collection_not_loaded = 9,
};

// The names logs and JSON views show; "unknown" for a value outside the table.
const char *channel_state_name(channel_state state) noexcept;

} // namespace qarn
