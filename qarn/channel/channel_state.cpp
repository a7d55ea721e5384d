/*
 * Turns a channel state into the fixed text that logs and JSON views show, with one switch case
 * per enumerator and a shared fallback.
 */
#include "qarn/channel/channel_state.h"

namespace qarn {

const char *channel_state_name(channel_state state) noexcept
{
	switch (state) {
	case channel_state::unknown: return "unknown";
	case channel_state::nothing_scheduled: return "nothing_scheduled";
	case channel_state::no_slots: return "no_slots";
	case channel_state::active_slot: return "active_slot";
	case channel_state::no_active_slot: return "no_active_slot";
	case channel_state::no_active_slot_but_playing: return "no_active_slot_but_playing";
	case channel_state::active_slot_has_no_playable_content: return "active_slot_has_no_playable_content";
	case channel_state::slots_not_loaded: return "slots_not_loaded";
	case channel_state::collection_empty: return "collection_empty";
	case channel_state::collection_not_loaded: return "collection_not_loaded";
	}
	// Outside the switch rather than a default case, so compilers can still warn when a new
	// enumerator has no name.
	return "unknown";
}

} // namespace qarn
