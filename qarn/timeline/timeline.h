#pragma once

#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/unscrobbled_entries_storage.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/timeline/validator.h"

#include <prometheus/counter.h>

#include <map>
#include <memory>
#include <mutex>

namespace qarn {

class qarn_cmd_interface;
class qarn_deadline_timer;
class qarn_playback_interface;
class qarn_session_interface;
class qarn_task_manager_interface;
class qarn_timezone;
class qarn_track_db_interface;

// Module "timeline": the zone's played, playing and coming entries, kept
// across restarts, checked against the content rules once they finished,
// and the playback events that belong to no entry.
class qarn_timeline final : public qarn_timeline_interface {
public:
	static constexpr const char *VALIDATE_TASK = "timeline::validate";
	static constexpr duration_ns VALIDATE_PERIOD = 900 * NS_PER_SEC;
	static constexpr duration_ns VALIDATE_RETRY = 5 * NS_PER_SEC;
	// A backlog of finished entries is checked one entry per second.
	static constexpr duration_ns VALIDATE_BACKLOG_DELAY = NS_PER_SEC;
	// A test lock left held would starve playback: it lets go by itself.
	static constexpr duration_ns TEST_LOCK_LIMIT = 30 * NS_PER_SEC;

	qarn_timeline();
	~qarn_timeline() override;

	ret_t qarn_init(qarn_application *app) override;
	ret_t qarn_shutdown(qarn_application *app) override;
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	ret_t qarn_reset(qarn_application *app) override;
	ret_t pack_data(google::protobuf::Any *any) override;
	ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	void clear() override;
	ret_t flag_entry(int32_t pos, timeline_flag set, timeline_flag clear, bool notify) override;
	ret_t update_played_time(int32_t pos, duration_ns played_time, qarn_ffl ffl) override;
	ret_t add_playback_event_to_entry(int32_t pos, std::unique_ptr<qarn_playback_event> event) override;
	ret_t add_orphan_playback_event(std::unique_ptr<qarn_playback_event> event) override;
	qarn_timeline_entries &get_entries() override { return entries_; }
	const qarn_timeline_entries &get_entries() const override { return entries_; }
	qarn_timeline_entries &get_unscrobbled_entries() override;
	int32_t requeue_unscrobbled_entries(const std::function<bool(const qarn_timeline_entry &)> &which) override;
	qarn_playback_event_container get_pending_orphan_playback_events() override;
	qarn_playback_event_container get_orphan_playback_events() override;
	void set_orphan_playback_events_scrobble_status(const std::vector<int32_t> &ids,
							 scrobble_status_t status) override;
	ret_t set_playtime(int32_t pos, time_point_ns t) override;
	void playback_reset() override;

	// One run of the validate task: checks the newest finished entry not yet
	// validated, and asks to run again soon when it found one.
	ret_t validate_step(qarn_task_interface *task);

	unscrobbled_entries_storage &get_unscrobbled_storage() noexcept { return unscrobbled_; }

	// How long a test lock may be held; tests shorten it.
	duration_ns test_lock_limit = TEST_LOCK_LIMIT;

private:
	int32_t configured_size() const;
	// Null: the application has no command table.
	void register_commands(qarn_cmd_interface *cmds);
	void test_lock();
	ret_t test_unlock();
	void release_test_locks();
	void on_cache_status_updated(const qarn_track_id &id);
	void fire_playback_event_added(qarn_ffl ffl);

	qarn_application *app_ = nullptr;
	qarn_session_interface *session_ = nullptr;
	qarn_task_manager_interface *tasks_ = nullptr;
	qarn_playback_interface *playback_ = nullptr;
	qarn_timezone *timezone_ = nullptr;
	qarn_track_db_interface *track_db_ = nullptr;

	qarn_timeline_entries entries_;
	qarn_task_def validate_task_;
	unscrobbled_entries_storage unscrobbled_;
	std::map<qarn_violation_id, prometheus::Counter *> violation_counters_;

	// Guards the orphan events only; taken after the timeline lock, never
	// before it.
	std::mutex orphan_mutex_;
	qarn_playback_event_container orphan_events_;

	// Levels of the timeline lock the test commands hold.
	int32_t test_lock_depth_ = 0;
	std::shared_ptr<qarn_deadline_timer> test_lock_timer_;
};

extern const qarn_module_descriptor timeline_module_descriptor;

} // namespace qarn
