#pragma once

// The linear play order: the next track of a collection in list order that
// may be played, wrapping at the end of the list. The play context is the
// cursor; its position keeps growing by one per pick and is reduced modulo
// the track count at every read.

#include "util/ret_value.h"

#include <cstdint>

namespace qarn {

class qarn_play_context;
class qarn_schedulable_collection_interface;
struct linear_context;

// Takes the first of at most n candidates from |position| on that the track
// database knows, the scheduler may schedule and, offline, is cached; the
// play context's position moves past it. A user's play-from or a queued
// track that cannot be played is reported once as a failed track and the
// on-demand play ends there. "linear: computed -1" when none qualifies:
// FAIL_NO_OFFLINE_TRACK_FOUND when offline a track was passed over for not
// being cached, else FAIL_NO_TRACK_FOUND; *index is -1 unless a track was
// taken.
[[nodiscard]] ret_t qarn_linear_collection_one(const linear_context &context, bool offline,
					       const qarn_schedulable_collection_interface &collection,
					       qarn_play_context &play_context, int32_t *index);

} // namespace qarn
