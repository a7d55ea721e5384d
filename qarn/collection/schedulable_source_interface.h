#pragma once

// Everything the scheduler can play from: a schedule channel, a collection
// channel and the play queue. The scheduler knows them only through this
// interface, on the application thread, inside a scheduling run that holds
// the timeline lock.

#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <string>

namespace qarn {

// Declared where they belong, above this floor: the play mode
// (qarn/interfaces/play_mode.h), the scheduling run's record, the timeline entry and
// its rewind context (qarn/timeline/), the play context, and the track
// database's prefetch entry.
enum play_mode_setting : int32_t;
struct qarn_scheduling_session;
class qarn_timeline_entry;
struct qarn_rewind_context;
class qarn_play_context;
struct qarn_prefetch_entry;

// Schedule and collection share their numbers with qarn_channel_type.
enum class qarn_source_type : int32_t {
	unknown = 0,
	schedule = 1,
	collection = 2,
	queue = 3,
};

// "unknown", "schedule", "collection", "queue"; "unknown" for anything else.
const char *source_type_name(qarn_source_type type) noexcept;

// What a source answers for one play position. A track was placed in the
// entry exactly when found is not NOT_FOUND; NOT_FOUND with an empty result
// means the source has nothing to add in this run.
struct qarn_track_choice {
	enum found_t : int32_t {
		NOT_FOUND = 0,
		FOUND = 1,
		// A schedule channel took the track from a slot other than the open one.
		FOUND_IN_FALLBACK_SLOT = 2,
	};

	int32_t found = NOT_FOUND;
	ret_t result;
};

class qarn_schedulable_source_interface {
public:
	virtual ~qarn_schedulable_source_interface() = default;

	// The channel id; for the queue source its collection's id.
	virtual const std::string &get_id() const = 0;
	// Written into the timeline entries the source fills.
	virtual std::string get_name() const = 0;
	// A user's play-from on this source is pending: the scheduler then
	// prepares it first and asks it before the queue.
	virtual bool has_ondemand() const = 0;
	// Called after every track scheduled from the source, so an on-demand
	// play affects one pick only.
	virtual void clear_ondemand() = 0;
	// The play context the rewind context was taken from, or null when it
	// has been re-initialised since (its change id differs) or is gone.
	virtual qarn_play_context *get_play_context_for_rewind(const qarn_rewind_context &rewind) = 0;
	// Fills *entry with the next track to download into the cache; an
	// empty result with an empty entry means nothing to prefetch now. The
	// status is only ever raised.
	[[nodiscard]] virtual ret_t get_track_to_prefetch(const std::string &playing_track_id,
							 qarn_prefetch_entry *entry, int32_t *status,
							 play_mode_setting mode, time_point_ns now) = 0;
	// Chooses the track that plays at the position and start time and
	// fills the entry. unused is passed on unread.
	virtual qarn_track_choice calculate_track_to_play_at(qarn_scheduling_session &session,
							     time_point_ns start_time, int32_t play_pos,
							     play_mode_setting mode, int64_t unused,
							     qarn_timeline_entry &entry) = 0;
	// Called when a new schedule starts; a failure stops the run.
	[[nodiscard]] virtual ret_t prepare_schedule() = 0;
};

} // namespace qarn
