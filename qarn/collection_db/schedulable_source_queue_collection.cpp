/*
 * Presents the queue collection to the scheduler as one of its sources. It holds no tracks or
 * position itself: each call gets the collection from the registry and works on that collection's
 * play context. Picking and prefetching go to the shared from-collection helpers, and preparing
 * and counting to the collection. Without a collection, picks and prefetches fail with
 * FAIL_NOT_FOUND, while preparing succeeds and the count is 0.
 */
#include "qarn/collection_db/schedulable_source_queue_collection.h"

#include "qarn/collection_db/collection_db.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/track_db/track_db_interface.h"

namespace qarn {

qarn_schedulable_source_queue_collection::qarn_schedulable_source_queue_collection(qarn_application *a)
	: qarn_schedulable_source({a}, qarn_source_type::queue)
{
}

// Null until init has supplied the registry, so every caller tests it.
std::shared_ptr<qarn_queue_collection> qarn_schedulable_source_queue_collection::queue() const
{
	return collection_db ? collection_db->get_queue_collection() : nullptr;
}

const std::string &qarn_schedulable_source_queue_collection::get_id() const
{
	// Static because the caller gets a reference.
	static const std::string id = qarn_queue_collection::ID;
	return id;
}

std::string qarn_schedulable_source_queue_collection::get_name() const
{
	return qarn_queue_collection::NAME;
}

// Sets the context to ONDEMAND_QUEUE, the same value the collection uses when it reinitialises it.
void qarn_schedulable_source_queue_collection::clear_ondemand()
{
	if (auto q = queue())
		q->play_context().set_ondemand(ONDEMAND_QUEUE);
}

// Both the collection hash and the change id must match, so a rewind recorded under another change
// id gets null. The pointer leads into the collection and does not keep it alive.
qarn_play_context *qarn_schedulable_source_queue_collection::get_play_context_for_rewind(const qarn_rewind_context &rewind)
{
	auto q = queue();
	if (!q || rewind.collection_hash != q->get_id_hash() || rewind.change_id != q->play_context().change_id)
		return nullptr;
	return &q->play_context();
}

ret_t qarn_schedulable_source_queue_collection::get_track_to_prefetch(const std::string &playing_track_id,
								      qarn_prefetch_entry *entry, int32_t *status,
								      play_mode_setting mode, time_point_ns now)
{
	auto q = queue();
	if (!q)
		return QARN_RET(FAIL_NOT_FOUND, "queue collection not found.");
	return get_track_to_prefetch_from_collection(*this, playing_track_id, *q, q->play_context(), entry, status,
						     mode, now);
}

qarn_track_choice qarn_schedulable_source_queue_collection::calculate_track_to_play_at(
	qarn_scheduling_session &session, time_point_ns start_time, int32_t play_pos, play_mode_setting mode, int64_t,
	qarn_timeline_entry &entry)
{
	auto q = queue();
	if (!q)
		return {qarn_track_choice::NOT_FOUND, QARN_RET(FAIL_NOT_FOUND, "queue collection not found.")};
	// The context carries the shared pointer next to the raw play context pointer, and q holds the
	// collection for the whole call.
	const qarn_collection_pick_context context{q, &q->play_context(), q->get_id_hash(), 0,
						   q->play_context().change_id, 0};
	return calculate_track_to_play_from_collection_at(*this, context, session, start_time, play_pos, mode, entry);
}

ret_t qarn_schedulable_source_queue_collection::prepare_schedule()
{
	auto q = queue();
	return q ? q->prepare_schedule() : ret_t{};
}

ret_t qarn_schedulable_source_queue_collection::init(const schedulable_source_peers &peers,
						     qarn_collection_db_interface *collections)
{
	take_peers(peers);
	collection_db = collections;
	return {};
}

ret_t qarn_schedulable_source_queue_collection::shutdown()
{
	return {};
}

// Counts only what can be scheduled now: retry counts -1, -1, 0 at position 1 with two pending
// entries give 1.
int32_t qarn_schedulable_source_queue_collection::get_num_queued() const
{
	auto q = queue();
	return q ? q->num_remaining() : 0;
}

} // namespace qarn
