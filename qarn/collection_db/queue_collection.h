#pragma once

#include "qarn/collection/schedulable_collection_interface.h"
#include "qarn/collection_db/collection_peers.h"
#include "qarn/collection_db/fetch_track_interface.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/timeline/play_context.h"
#include "qarn/track/play_order.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_scheduler_interface;
class qarn_track_db_interface;
class queue_collection_data;

// One queued track. The count says whether the track database holds the
// track's full record (-1) or how many metadata batches have asked for it.
struct qarn_queued_track : collection_entry {
	int32_t fetch_retry_count = 0;
};

// The tracks queued by hand, played before the channel's own in linear
// order from the front. Tracks queued to play at once wait in a pending
// list until the next schedule is prepared. A track is scheduled only once
// the track database knows it: missing metadata is fetched in batches, and a
// track still missing after three batches that reached the catalogue is
// dropped. Application loop only.
class qarn_queue_collection final : public qarn_schedulable_collection_interface,
				    public std::enable_shared_from_this<qarn_queue_collection> {
public:
	static constexpr const char *ID = "__QueueCollection__";
	static constexpr const char *NAME = "#Queue Collection#";
	static constexpr const char *TASK_NAME = "queue_collection::prepare_tracks";
	// Batches that reached the catalogue without bringing the track.
	static constexpr int32_t MAX_FETCH_ATTEMPTS = 3;

	explicit qarn_queue_collection(track_fetcher_factory fetcher_factory = {});
	~qarn_queue_collection() override;

	const std::string &get_id() const override;
	uint32_t get_id_hash() const override;
	std::string get_collection_type() const override { return "queue"; }
	play_order_t get_play_order() const override { return play_order_t::linear; }
	// The resolved entries at the front: an unresolved one holds back the
	// entries behind it.
	int32_t get_num_tracks() const override;
	ret_t get_track_entry(int32_t index, const collection_entry **out) const override;
	bool is_ready() const override { return pending_tracks.empty() && !tracks.empty() && get_num_tracks() > 0; }

	// Registers the metadata task and runs it at once for the entries a
	// restart left unresolved.
	ret_t init(const collection_peers &peers);
	ret_t shutdown();

	// Ids that name no track (empty, too long) are left out with a record.
	ret_t append_tracks(const std::vector<std::string> &ids);
	// In front of the pending list, in their order; only the first may be
	// immediate.
	ret_t prepend_pending_tracks(const std::vector<std::string> &ids, bool first_as_immediate);
	ret_t replace_tracks(const std::vector<std::string> &ids, bool first_as_immediate);
	ret_t clear();

	// Drops the consumed entries, moves the pending ones to the front and
	// the unplayable ones out. FAIL_NOT_READY while the front waits for
	// metadata that can still come; while no batch can reach the catalogue
	// (offline) the queue steps aside instead of holding up the channel.
	[[nodiscard]] ret_t prepare_schedule();
	// Tracks the scheduler can still take; never below 0.
	int32_t num_remaining() const;
	std::string get_name() const { return NAME; }

	void pack(queue_collection_data &out) const;
	void unpack(const queue_collection_data &in);

	void request_reschedule();
	void trigger_task();

	// The task body and the end of a batch's fetch.
	[[nodiscard]] ret_t prepare_tracks(time_point_ns now, qarn_promise *promise);
	[[nodiscard]] ret_t fetch_done(ret_t result);

	qarn_play_context &play_context() { return play_ctx; }
	const std::deque<qarn_queued_track> &get_tracks() const { return tracks; }
	const std::deque<qarn_queued_track> &get_pending_tracks() const { return pending_tracks; }
	void set_fetcher_factory(track_fetcher_factory factory) { fetcher_factory = std::move(factory); }

private:
	std::deque<qarn_queued_track> make_entries(const std::vector<std::string> &ids, bool first_as_immediate,
						   bool *any_unresolved) const;
	// Resolves what the track database now holds and drops what is out of
	// attempts; returns the entries still unresolved.
	int32_t resolve_entries();
	void return_attempts(const std::vector<std::string> &batch);

	collection_peers peers;
	track_fetcher_factory fetcher_factory;
	std::shared_ptr<qarn_fetch_track_interface> fetcher;
	std::vector<std::string> batch;
	// The last batch could not reach the catalogue.
	bool fetch_blocked = false;

	qarn_play_context play_ctx;
	std::deque<qarn_queued_track> tracks;
	std::deque<qarn_queued_track> pending_tracks;
	qarn_task_def prepare_tracks_task;
};

} // namespace qarn
