#pragma once

#include "qarn/interfaces/play_mode.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/timeline/schedule_builder.h"
#include "qarn/timeline/schedule_retry.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/scheduling_session.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

namespace qarn {

class qarn_auth_interface;
class qarn_channel_interface;
class qarn_channel_store_interface;
class qarn_deadline_timer;
class qarn_error_set_interface;
class qarn_metric_collector_interface;
class qarn_playback_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_timeline_interface;
class qarn_timezone;
class qarn_track_db_interface;

// Module "scheduler": keeps the future, the entries that play after the
// current one, filled from the zone's channel by scheduling runs. A run is
// an execution of its periodic task; it places one track per timer step on
// the application thread, so the loop serves other work in between.
class qarn_scheduler final : public qarn_scheduler_interface {
public:
	static constexpr const char *UPDATE_TASK = "scheduler::update";
	static constexpr duration_ns UPDATE_PERIOD = 60 * NS_PER_SEC;
	static constexpr duration_ns UPDATE_RETRY = 5 * NS_PER_SEC;
	static constexpr duration_ns DEFAULT_STEP_DELAY = 10 * NS_PER_MS;
	// The test stretch of a step never holds a run up longer than this.
	static constexpr int64_t MAX_ADDITIONAL_SECONDS = 60;
	// How long after start a run waits for the zone's playback state.
	static constexpr duration_ns PLAYBACK_STATE_WAIT = 10 * NS_PER_SEC;
	static constexpr const char *PLAYBACK_STATE_TASK = "soundzone::request_playback_state";

	qarn_scheduler();
	~qarn_scheduler() override;

	ret_t qarn_init(qarn_application *app) override;
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	json_ptr get_json() override;

	std::string get_last_result_text() override;
	int32_t get_num_rewinds() override { return builder_.get_num_rewinds(); }
	channel_state get_channel_state_now() override;
	std::string get_channel_id() override;
	[[nodiscard]] ret_t abort_and_reschedule(qarn_ffl place) override;
	bool is_schedulable(const qarn_track &track) override;
	bool is_schedulable_at(const qarn_track &track, time_point_ns now) override;
	void set_schedule_step_delay(duration_ns delay) override { step_delay_ = delay; }

	void set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator> decorator) override;
	qarn_timeline_entries &get_future() override { return future_; }
	bool is_future_ready() override { return !scheduling_.load(); }
	bool is_future_applicable(int32_t play_pos) override;
	[[nodiscard]] ret_t request_new_future(qarn_ffl place, double delay_seconds) override;

	// One execution of the task: starts a run whose result reaches done.
	void run(time_point_ns now, qarn_ffl reason, std::function<void(const ret_t &)> done = {});
	[[nodiscard]] ret_t init_new_schedule(time_point_ns now, qarn_channel_interface &channel);
	void finish_schedule(const ret_t &result);
	bool is_online();

	int32_t get_future_length() const noexcept { return future_length_; }
	const qarn_schedule_retry &get_retry() const noexcept { return retry_; }
	track_search_result get_last_search_result() const noexcept { return builder_.get_last_search_result(); }
	const ret_t &get_last_step_result() const noexcept { return builder_.get_last_result(); }
	// The running run's record; null while idle.
	const qarn_scheduling_session *get_session() const noexcept { return session_.get(); }

private:
	// Where the timeline stood when a run started: the playing entry (-1:
	// none), the time the future starts at, and the position the run
	// would have started from before rewinding the future.
	struct run_start {
		int32_t current = -1;
		time_point_ns schedule_time = 0;
		int32_t before_rewind = -1;
	};

	ret_t run_task(qarn_promise *promise, time_point_ns now);
	void arm_step(std::shared_ptr<qarn_channel_interface> channel, duration_ns delay);
	void step(const ret_t &timer_result, const std::shared_ptr<qarn_channel_interface> &channel);
	void end_run(ret_t result);
	// After a run's steps: finding nothing starts or goes on with the
	// back-off, finding a track ends it.
	void follow_run_outcome(bool offline);
	ret_t wait_for_playback_state();
	// The steps of init_new_schedule.
	void read_run_settings(qarn_scheduling_session &s);
	[[nodiscard]] ret_t locate_run_start(time_point_ns now, run_start &start);
	[[nodiscard]] ret_t start_session_at(qarn_scheduling_session &s, const run_start &start, time_point_ns now);
	[[nodiscard]] ret_t refuse_without_channel(int32_t current);
	ret_t prepare_sources(qarn_channel_interface &channel, channel_state state);
	duration_ns additional_step_time() const;
	void read_switches();
	ret_t on_config_changed(const std::string &key);
	ret_t on_track_blocked(const std::string &track_id);
	ret_t reseed_and_reschedule();
	std::string run_prefix() const;
	std::string zone_time(time_point_ns t, bool with_date) const;

	qarn_application *app_ = nullptr;
	qarn_session_interface *session_module_ = nullptr;
	qarn_timeline_interface *timeline_ = nullptr;
	qarn_task_manager_interface *tasks_ = nullptr;
	qarn_channel_store_interface *channels_ = nullptr;
	qarn_track_db_interface *track_db_ = nullptr;
	qarn_playback_interface *playback_ = nullptr;
	qarn_timezone *timezone_ = nullptr;
	qarn_auth_interface *auth_ = nullptr;
	qarn_soundzone_interface *soundzone_ = nullptr;
	qarn_metric_collector_interface *metrics_ = nullptr;
	qarn_error_set_interface *errors_ = nullptr;

	qarn_task_def update_task_;
	qarn_timeline_entries future_;
	// Bound to the timeline's window at qarn_init.
	qarn_schedule_builder builder_;
	qarn_schedule_retry retry_;
	int32_t future_length_ = 0;
	std::unique_ptr<qarn_timeline_entry_decorator> entry_decorator_;
	std::deque<std::function<void(const ret_t &)>> waiters_;
	std::unique_ptr<qarn_scheduling_session> session_;
	// The channel of the running run.
	std::shared_ptr<qarn_channel_interface> run_channel_;
	std::atomic<bool> scheduling_{false};
	play_mode_setting last_play_mode_ = PLAY_MODE_AUTO;
	std::shared_ptr<qarn_deadline_timer> schedule_timer_;
	duration_ns step_delay_ = DEFAULT_STEP_DELAY;
	bool test_force_fallback_slot_ = false;
	bool enable_fallback_slot_ = true;
	bool test_force_fallback_channel_ = false;
	bool enable_fallback_channel_ = true;
	uint32_t session_count_ = 0;
	int32_t track_index_ = 0;
};

extern const qarn_module_descriptor scheduler_module_descriptor;

} // namespace qarn
