#pragma once

// The two questions every source ends by asking one collection: which of
// its tracks plays at a play position, and which to download next. The
// shared picking of the schedulable sources answers them; the channels only
// choose the collection and its play context and hand them over.

#include "qarn/collection/schedulable_source_interface.h"
#include "qarn/play_mode.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qarn {

class qarn_collection_interface;
class qarn_play_context;
class qarn_timeline_entry;
struct qarn_prefetch_entry;
struct qarn_scheduling_session;

// One collection as a source offers it for a pick.
struct collection_pick {
	std::shared_ptr<qarn_collection_interface> collection;
	qarn_play_context *play_context = nullptr;
	// The collection's id hash for a collection channel; for a schedule
	// slot the slot's hash of itself, the collection id and its index.
	uint32_t collection_hash = 0;
	uint32_t slot_hash = 0;
	int32_t change_id = -1;
	int32_t position = 0;
};

class qarn_collection_picker {
public:
	virtual ~qarn_collection_picker() = default;

	// Fills the entry with the collection's track at the position and moves
	// the play context on.
	virtual qarn_track_choice pick_track_at(qarn_schedulable_source_interface &source, qarn_source_type type,
						const collection_pick &pick, qarn_scheduling_session &session,
						time_point_ns start_time, int32_t play_pos, play_mode_setting mode,
						qarn_timeline_entry &entry) = 0;
	// Fills the entry with the collection's next track to download; the
	// status is only ever raised.
	[[nodiscard]] virtual ret_t pick_track_to_prefetch(qarn_schedulable_source_interface &source,
							   qarn_source_type type,
							   const std::string &playing_track_id,
							   qarn_collection_interface &collection,
							   qarn_play_context &play_context, qarn_prefetch_entry *entry,
							   int32_t *status, play_mode_setting mode, time_point_ns now) = 0;
};

} // namespace qarn
