#pragma once

#include "util/json_ptr.h"

#include <cstdint>

namespace qarn {

class play_context_data;

// OndemandTrackType: how a user's play-from asked for the next pick.
enum ondemand_type : int32_t {
	ONDEMAND_NONE = 0,
	ONDEMAND_PLAY_FROM = 1,
	ONDEMAND_PLAY_FROM_ANY = 2,
	ONDEMAND_QUEUE = 3,
};

// "PlayFrom", "PlayFromAny", "Queue", "None"; "undefined" otherwise.
const char *ondemand_name(int32_t ondemand) noexcept;

// Where a source stands in one collection: tracks taken in the current
// shuffle pass and that pass's seed. Every re-initialisation starts a new
// pass and counts up change_id, so rewind contexts taken before it no longer
// match.
class qarn_play_context {
public:
	// Position 0, no on-demand play, a seed from the process-wide
	// generator, change id -1.
	qarn_play_context();

	// A negative position keeps the current one.
	void reinit_with(int32_t position, int32_t ondemand);
	void reinit() { reinit_with(0, ONDEMAND_NONE); }

	void set_ondemand(int32_t ondemand) noexcept { this->ondemand = ondemand; }
	bool is_play_from() const noexcept
	{
		return ondemand == ONDEMAND_PLAY_FROM || ondemand == ONDEMAND_PLAY_FROM_ANY;
	}

	// {"slot_pos", "random"}
	json_ptr get_json() const;
	// An on-demand type outside 1..3 is stored and read as none.
	void pack(play_context_data &out) const;
	static qarn_play_context unpack(const play_context_data &in);

	int32_t position = 0;
	int32_t ondemand = ONDEMAND_NONE;
	int32_t rand_seed = 0;
	int32_t change_id = -1;
};

} // namespace qarn
