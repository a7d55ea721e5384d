#pragma once

#include "qarn/collection/queue_source_interface.h"
#include "qarn/timeline/schedulable_source.h"

#include <memory>
#include <string>

namespace qarn {

class qarn_collection_db_interface;
class qarn_queue_collection;

// The source through which the scheduler plays the queue collection. It
// asks the registry for the queue at every call instead of holding it; the
// channel store owns the one instance.
class qarn_schedulable_source_queue_collection final : public qarn_schedulable_source,
							public qarn_queue_source_interface {
public:
	explicit qarn_schedulable_source_queue_collection(qarn_application *app);

	const std::string &get_id() const override;
	std::string get_name() const override;
	// The queue never has a play-from of its own.
	bool has_ondemand() const override { return false; }
	// Back to Queue, not None: the queue's picks keep their origin.
	void clear_ondemand() override;
	qarn_play_context *get_play_context_for_rewind(const qarn_rewind_context &rewind) override;
	[[nodiscard]] ret_t get_track_to_prefetch(const std::string &playing_track_id, qarn_prefetch_entry *entry,
						 int32_t *status, play_mode_setting mode, time_point_ns now) override;
	qarn_track_choice calculate_track_to_play_at(qarn_scheduling_session &session, time_point_ns start_time,
						     int32_t play_pos, play_mode_setting mode, int64_t unused,
						     qarn_timeline_entry &entry) override;
	[[nodiscard]] ret_t prepare_schedule() override;
	int32_t get_num_queued_tracks() const override { return get_num_queued(); }

	// Called by the channel store's initialisation, which hands over the
	// modules (the store is made before those with higher ids), and by its
	// shutdown.
	ret_t init(const schedulable_source_peers &peers, qarn_collection_db_interface *collections);
	ret_t shutdown();
	// 0 without a queue collection.
	int32_t get_num_queued() const;

private:
	std::shared_ptr<qarn_queue_collection> queue() const;

	qarn_collection_db_interface *collection_db = nullptr;
};

} // namespace qarn
