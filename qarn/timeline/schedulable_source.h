#pragma once

// What every schedulable source shares: its base with the modules it asks,
// the mapping from a play position to a track index, and the two picks a
// source makes from one collection, the track that plays and the track to
// download next, so channels and the queue behave alike.

#include "qarn/collection/schedulable_source_interface.h"
#include "qarn/interfaces/play_mode.h"
#include "qarn/track/play_order.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_play_context;
class qarn_schedulable_collection_interface;
class qarn_scheduler_interface;
class qarn_track_db_interface;
struct qarn_prefetch_entry;
struct qarn_shuffle_score;

// The modules a source asks, taken by the module that makes it in its init
// hook; any may be null, and all are null without an application.
struct schedulable_source_peers {
	qarn_application *app = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_scheduler_interface *scheduler = nullptr;
};

// A source's modules, handed over by the module that makes it; they live
// from start-up to shutdown.
class qarn_schedulable_source : public virtual qarn_schedulable_source_interface {
public:
	qarn_schedulable_source(const schedulable_source_peers &peers, qarn_source_type type);

	// For a source made before its module's init hook took the modules.
	void take_peers(const schedulable_source_peers &peers) noexcept;

	qarn_application *app;
	qarn_track_db_interface *track_db;
	qarn_scheduler_interface *scheduler;
	qarn_source_type source_type;
};

// One collection of a source, as a pick is asked of it.
struct qarn_collection_pick_context {
	std::shared_ptr<qarn_schedulable_collection_interface> collection;
	// The source's; a pick moves its position on.
	qarn_play_context *play_context = nullptr;
	// The collection's id hash; for a schedule slot the slot's own hash
	// continued over the collection id and index.
	uint32_t collection_hash = 0;
	// 0 outside schedules.
	uint32_t slot_hash = 0;
	int32_t change_id = 0;
	int32_t position = 0;
};

// The index that plays at play_pos in the given order: the weighted shuffle
// for shuffled, the play context's cursor for linear; success with index -1
// for an order without a selector. smart_shuffle and unknown must have been
// resolved by the caller.
[[nodiscard]] ret_t get_index_at_position(qarn_scheduling_session &session,
					  const qarn_schedulable_collection_interface &collection, int32_t play_pos,
					  qarn_play_context &play_context, play_order_t order, time_point_ns start_time,
					  qarn_shuffle_score *score, int32_t *index);

// Picks the track of the collection that plays at play_pos and fills entry
// with it (NOT_FOUND with the failure otherwise; the entry then means
// nothing). The play context's position has moved even when a later step
// fails.
qarn_track_choice calculate_track_to_play_from_collection_at(const qarn_schedulable_source &source,
							     const qarn_collection_pick_context &context,
							     qarn_scheduling_session &session, time_point_ns start_time,
							     int32_t play_pos, play_mode_setting mode,
							     qarn_timeline_entry &entry);

// The first track of the collection, in list order or in the play context's
// seeded permutation for shuffled orders, that is not playing, playable, not
// cached and not prefetched recently; fills entry with it. *status is raised
// for every candidate passed over; FAIL_NO_TRACK_FOUND when none is left.
[[nodiscard]] ret_t get_track_to_prefetch_from_collection(const qarn_schedulable_source &source,
							  const std::string &playing_track_id,
							  const qarn_schedulable_collection_interface &collection,
							  const qarn_play_context &play_context,
							  qarn_prefetch_entry *entry, int32_t *status,
							  play_mode_setting mode, time_point_ns now);

// 0..n-1 in the order the seed gives: MT19937 seeded with seed, and the
// shuffle that draws two positions from one value while their product fits
// in 32 bits (as libstdc++'s std::shuffle does), so stored seeds keep their
// order across builds.
std::vector<int32_t> seeded_permutation(int32_t n, uint32_t seed);

} // namespace qarn
