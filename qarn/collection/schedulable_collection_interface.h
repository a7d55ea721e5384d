#pragma once

// The part of a collection a schedulable source plays from. Catalogue
// collections and the play queue's collection implement it.

#include "qarn/track/track_id.h"
#include "util/ret_value.h"

#include <cstdint>
#include <string>

namespace qarn {

// The scheduler's play order (qarn/track/play_order.h), which sits
// above this floor.
enum class play_order_t : int32_t;

// One track of a collection.
struct collection_entry {
	qarn_track_id track_id;
	// An entry made from it is flagged Immediate; only the queue sets it.
	bool immediate = false;
	// Where the track database held the record when last asked (-1: not
	// known), so a pick over every entry finds each one without a lookup by
	// id. Only a hint: the database checks it and updates it.
	mutable int32_t track_db_position = -1;
};

class qarn_schedulable_collection_interface {
public:
	virtual ~qarn_schedulable_collection_interface() = default;

	virtual const std::string &get_id() const = 0;
	// FNV-1a 32 of the id.
	virtual uint32_t get_id_hash() const = 0;
	// "station" and others; the queue says "queue".
	virtual std::string get_collection_type() const = 0;
	virtual play_order_t get_play_order() const = 0;
	virtual int32_t get_num_tracks() const = 0;
	// The entry at a 0-based index, valid until the list changes; a failure
	// (bad index, not loaded) leaves *out alone.
	[[nodiscard]] virtual ret_t get_track_entry(int32_t index, const collection_entry **out) const = 0;
	// Can be scheduled from now: a valid header and a loaded, non-empty list.
	virtual bool is_ready() const = 0;
};

} // namespace qarn
