#pragma once

// The prefetch planner (module "prefetch", id 18): chooses the next track
// the engine's prefetch worker downloads into the cache, first from the
// upcoming timeline, then from the zone's channel within a burst allotment
// and a trickle after it. The prepare task and done run on the application
// loop; the playback thread takes the prepared entry with a try-lock only,
// so it never waits for the planner.

#include "qarn/prefetch_planner/prefetch_reason.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/track/bitrate.h"
#include "qarn/track_db/prefetch_entry.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qarn {

class qarn_channel_store_interface;
class qarn_diskcache_interface;
class qarn_future_provider;
class qarn_metric_collector_interface;
class qarn_playback_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_timeline_entry;
class qarn_timeline_interface;
class qarn_track_db_interface;

// The modules the planner works with, taken once by qarn_init; any may be
// missing.
struct prefetch_peers {
	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_task_manager_interface *tasks = nullptr;
	qarn_channel_store_interface *channels = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_metric_collector_interface *metrics = nullptr;
	qarn_playback_interface *playback = nullptr;
	qarn_diskcache_interface *diskcache = nullptr;
	qarn_future_provider *future = nullptr;
};

class qarn_prefetch final : public qarn_prefetch_interface {
public:
	static constexpr const char *TASK_NAME = "prefetch::prepare";
	static constexpr duration_ns FIRST_RUN = 5 * NS_PER_SEC;
	static constexpr duration_ns PERIOD = 60 * NS_PER_SEC;
	// No entry is handed out for this long after a failed download.
	static constexpr duration_ns FAILURE_HOLD = 600 * NS_PER_SEC;
	// What a download that reports no size takes from the allotment.
	static constexpr int64_t UNKNOWN_SIZE_DEBIT = 5 * 1024 * 1024;

	struct choice {
		prefetch_reason reason = PREFETCH_REASON_UNKNOWN;
		ret_t result;
	};

	qarn_prefetch();

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *) override { return {}; }
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	bool try_get_next_track(time_point_ns now) override;
	qarn_prefetch_entry get_current_entry() override;
	[[nodiscard]] ret_t done(const qarn_track_id &track_id, const prefetch_outcome &outcome) override;
	void clear_current_entry() override;
	time_point_ns get_last_time_completed() override { return last_time_completed_.load(); }
	int64_t update_cache_rotation_allotment() override;

	// The body of the prepare task: checks whether planning may run, then
	// chooses and stores the next entry.
	[[nodiscard]] ret_t prepare(time_point_ns now);
	// The choice itself: the timeline stage, then the channel stage.
	choice get_next_entry_to_prefetch(time_point_ns now, qarn_prefetch_entry &entry);
	bool should_prefetch_entry(const qarn_timeline_entry *entry, time_point_ns now, const qarn_track_id &playing);
	[[nodiscard]] ret_t load_prefetch_entry(const qarn_timeline_entry &entry, bitrate_t bitrate, time_point_ns now,
						qarn_prefetch_entry &out);

	// Read-only views of the state (application loop).
	qarn_prefetch_entry get_next_entry();
	time_point_ns get_next_prefetch_time();
	int64_t get_prefetch_count() const noexcept { return prefetch_count_; }
	int64_t get_cache_rotation_bytes_allotment() const noexcept { return allotment_; }
	uint32_t get_stage1_prefetches() const noexcept { return stage1_prefetches_; }
	uint32_t get_stage2_prefetches() const noexcept { return stage2_prefetches_; }
	prefetch_reason get_last_prefetch_result() const noexcept { return last_result_; }
	const ret_t &get_last_prefetch_error() const noexcept { return last_error_; }

private:
	void read_settings();
	bool read_play_from() const;
	bitrate_t configured_bitrate() const;
	int64_t allotment_cap() const;
	void reset_entries();
	// The first precondition of planning that fails; success lets it run.
	ret_t check_preconditions(time_point_ns now);
	bool is_downloading(const qarn_track_id &track_id);
	choice channel_stage(time_point_ns now, const qarn_track_id &playing, qarn_prefetch_entry &entry);
	ret_t fire_failed(const qarn_track_id &track_id, bool permanent, time_point_ns now);
	ret_t run_task_in(duration_ns delay);
	ret_t handle_config_changed(const std::string &key);

	prefetch_peers peers_;
	qarn_task_def task_;

	// Guards the two entries and next_prefetch_time_.
	std::mutex mutex_;
	qarn_prefetch_entry current_entry_;
	qarn_prefetch_entry next_entry_;
	time_point_ns next_prefetch_time_ = 0;

	std::atomic<time_point_ns> last_time_completed_{0};
	std::atomic<bool> enabled_{false};
	std::atomic<bool> write_error_latched_{false};

	// Application loop only.
	int64_t prefetch_count_ = 0;
	int64_t allotment_ = 0;
	uint32_t stage1_prefetches_ = 0;
	uint32_t stage2_prefetches_ = 0;
	bool prefetch_play_from_ = false;
	bool use_burst_allotment_ = true;
	bool use_post_burst_trickle_ = true;
	double cache_max_rotation_factor_ = 0.0;
	prefetch_reason last_result_ = PREFETCH_REASON_UNKNOWN;
	ret_t last_error_;
};

extern const qarn_module_descriptor prefetch_module_descriptor;

} // namespace qarn
