// The tick of the playback thread and the module's state report.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/play_mode.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/track/content_provider.h"
#include "util/clock_advance.h"
#include "util/json.h"
#include "util/rate_limiter.h"
#include "util/thread_role.h"

#include <algorithm>
#include <mutex>

namespace qarn {

namespace {

rate_limiter not_ready_limiter(30 * NS_PER_SEC);

ret_t check_ready(const engine_start_params &params)
{
	if (params.soundzone_id.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "No soundzone_id available");
	if (params.device_id.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "No device_id available");
	if (params.iso_country.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "No iso_country available");
	return {};
}

// Two pump results say the same thing: a failure that repeats every tick is
// reported once, not every 10 ms.
bool same_result(const ret_t &a, const ret_t &b)
{
	if (!a || !b)
		return !a && !b;
	return a == b || (a->get_code() == b->get_code() && a->get_message() == b->get_message());
}

// Reports the tick however it ends: a host that holds the clocks moves them
// on only after it.
struct tick_report {
	tick_report() = default;
	tick_report(const tick_report &) = delete;
	tick_report &operator=(const tick_report &) = delete;
	~tick_report() { report_clock_tick(); }
};

} // namespace

void qarn_playback::loop_iteration(time_point_ns now)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	const tick_report report;
	const time_point_ns t = steady_clock();
	heartbeat_.store(t);

	if (engine_) {
		const bool asked = reconcile_requested_.load();
		const auto future_ready = [this] {
			return future_provider_ == nullptr || future_provider_->is_future_ready();
		};
		if (asked || (t - last_reconcile_attempt_ > RECONCILE_PERIOD && future_ready())) {
			if (reconcile_with_timeline(now))
				reconcile_requested_.store(false);
			last_reconcile_attempt_ = t;
			start_prefetch(now);
		}
		silent_check();
	} else if (const window_lock lock = lock_timeline_for(0)) {
		// Queued track notifications are worked off while no engine runs.
		run_timeline_jobs();
	}

	ramp_volume(t);
	reinit_if_requested();

	if (engine_) {
		ret_t r = ret_drop_code_copy(pump(now), FAIL_UNAVAILABLE);
		if (!same_result(r, last_pump_result_)) {
			if (r)
				QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
			post_device_error(DEVICE_ERROR_ENGINE_PUMP, r);
			last_pump_result_ = r;
		}
		if (engine_) {
			last_track_pos_.store(engine_->position_s());
			follow_ends_in_chain();
		}
		return;
	}
	start_engine_if_ready(now);
}

duration_ns qarn_playback::next_tick_in()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	// Held clocks move one tick at a time, each only once the tick of the
	// moment before has run: the render host's audio plays only as they
	// move, so a longer wait would stall it.
	if (clocks_held() || target_volume_.load() != current_volume_.load())
		return TICK;
	if (!engine_) {
		const std::lock_guard lock(job_mutex_);
		return timeline_jobs_.empty() ? IDLE_TICK : TICK;
	}
	if (reconcile_requested_.load() || engine_state_.reinit_requested.load())
		return TICK;
	const bool paused = app_ != nullptr && paused_on_tick_.get(app_->get_config(), paused_in);
	if (paused || suspended_.load() || dsp_ == nullptr)
		return IDLE_TICK;
	// The host's buffer plays on by itself until it is down to the low
	// water; a host that holds little (or says nothing) is offered more at
	// the next tick.
	const double held_ms = dsp_->host_buffered_ms();
	if (!(held_ms > 0))
		return TICK;
	const double wait_ns = std::min(held_ms, 1000.0) * NS_PER_MS - static_cast<double>(HOST_LOW_WATER);
	return std::clamp(static_cast<duration_ns>(std::max(wait_ns, 0.0)), TICK, IDLE_TICK);
}

void qarn_playback::ramp_volume(time_point_ns t)
{
	const int32_t target = target_volume_.load();
	const int32_t current = current_volume_.load();
	if (target == current)
		return;
	if (volume_external_.load()) {
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_cstr("Volume changed externally to ")
			.append_kv({"volume", target});
		current_volume_.store(target);
		last_volume_step_ = t;
		trigger_post_playback_state();
		return;
	}
	if (t - last_volume_step_ <= TICK)
		return;
	int32_t v = target;
	if (current + VOLUME_STEP < target)
		v = current + VOLUME_STEP;
	else if (current - VOLUME_STEP > target)
		v = current - VOLUME_STEP;
	if (dsp_ != nullptr)
		QARN_LOG_FAILURE(dsp_->set_volume(v), LOG_CORVO, log_severity::ERROR);
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Volume changed to ")
		.append_kv({"new_volume", v})
		.append_cstr(" from ")
		.append_kv({"old_volume", current})
		.append_cstr(" targeting ")
		.append_kv({"volume", target});
	current_volume_.store(v);
	last_volume_step_ = t;
	if (v == target)
		trigger_post_playback_state();
}

void qarn_playback::start_engine_if_ready(time_point_ns now)
{
	const engine_start_params params = get_engine_start_params();
	if (params.content_provider == 0)
		return;
	if (check_ready(params))
		return;
	// A quit pending at the end of the song still wants the song played.
	if (session_ != nullptr && session_->should_quit(true))
		return;
	ret_t r = init_engine(now, params);
	if (!r) {
		engine_init_attempts_ = 0;
		post_device_error(DEVICE_ERROR_ENGINE_PLAYBACK_ERROR_START, r);
		last_start_failure_.reset();
		return;
	}
	if (ret_has_code(r, T_FAIL_WOULD_BLOCK))
		return;
	if (!ret_drop_code_copy(r, FAIL_UNAVAILABLE) && engine_init_attempts_ < MAX_QUIET_START_ATTEMPTS) {
		++engine_init_attempts_;
		if (not_ready_limiter.try_acquire(steady_now()))
			QARN_LOG(LOG_PLAYBACK, log_severity::DEBUG)
				.append_cstr("Engine not ready to init, attempt: ")
				.append_kv({"count", engine_init_attempts_});
		reset_engine();
		return;
	}
	// A provider without an engine fails every tick: the device error and
	// the record follow changes only.
	if (!same_result(r, last_start_failure_)) {
		post_device_error(DEVICE_ERROR_ENGINE_PLAYBACK_ERROR_START, r);
		QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
		last_start_failure_ = r;
	}
	reset_engine();
}

void qarn_playback::post_device_error(int32_t code, const ret_t &result)
{
	if (app_ == nullptr)
		return;
	std::string message = result ? result->get_message() : std::string();
	const bool set = static_cast<bool>(result);
	QARN_LOG_FAILURE(app_->post(
			     [this, code, set, message = std::move(message)]() -> ret_t {
				     if (errors_ == nullptr)
					     return {};
				     return set ? errors_->set_error(code, message) : errors_->do_clear_error(code, "");
			     },
			     QARN_FFL),
		     LOG_CORVO, log_severity::ERROR);
}

json_ptr qarn_playback::state_to_json()
{
	const time_point_ns t = steady_clock();
	json_ptr out = json_make_object();
	json_object_object_add(out.get(), "engine_state", engine_state_.to_json().release());
	json_add_bool(out.get(), "expect_playback", expect_playback_.load());
	json_add_int(out.get(), "paused", is_paused() ? 1 : 0);
	json_add_int(out.get(), "is_playing", is_playing() ? 1 : 0);
	json_add_cstr(out.get(), "play_mode",
		      play_mode_text(session_ != nullptr ? session_->get_play_mode() : PLAY_MODE_AUTO));

	json_ptr audio = json_make_object();
	json_object_object_add(audio.get(), "frames_played", json_object_new_int64(static_cast<int64_t>(frames_played_)));
	json_add_string(audio.get(), "time_last_frame_sec", format_duration_seconds(t - time_last_frame_.load()));
	json_ptr format = json_make_object();
	json_add_int(format.get(), "channels", sample_format_.channels);
	json_add_int(format.get(), "sample_rate", sample_format_.sample_rate);
	json_add_double(format.get(), "gain", sample_format_.gain);
	json_add_string(format.get(), "track_id", sample_format_.track_id);
	json_object_object_add(audio.get(), "sample_format", format.release());
	json_add_bool(audio.get(), "expect_playback", expect_playback_.load());
	json_object_object_add(out.get(), "audio", audio.release());

	json_add_double(out.get(), "last_track_pos", last_track_pos_.load());
	json_add_int(out.get(), "playback_volume", current_volume_.load());
	json_add_double(out.get(), "last_reinit", to_seconds(t - last_reinit_time_.load()));
	json_add_double(out.get(), "heartbeat", to_seconds(t - heartbeat_.load()));
	json_add_int(out.get(), "current_volume", current_volume_.load());
	json_add_int(out.get(), "target_volume", target_volume_.load());
	json_add_double(out.get(), "time_since_last_lock", to_seconds(qarn_now() - last_lock_time_));
	json_add_int(out.get(), "lock_fail_count", lock_fail_count_);
	json_add_double(out.get(), "pump_time_taken", to_seconds(pump_time_taken_));
	json_add_double(out.get(), "non_pump_time_taken", to_seconds(non_pump_time_taken_));
	json_add_bool(out.get(), "exit_playback_loop", exit_playback_loop_.load());
	json_add_bool(out.get(), "playback_loop_started", playback_loop_started_.load());
	json_add_bool(out.get(), "playback_loop_running", playback_loop_running_.load());
	json_add_bool(out.get(), "playback_loop_finished", playback_loop_finished_.load());
	json_add_bool(out.get(), "session_loaded", session_loaded_.load());
	if (engine_)
		json_object_object_add(out.get(), "engine", engine_->to_json().release());
	else
		json_add_cstr(out.get(), "engine", "no engine");
	json_object_object_add(out.get(), "tracklist", tracklist_to_json().release());
	return out;
}

json_ptr qarn_playback::tracklist_to_json() const
{
	// From the two tracks before the playing one to the last one loaded.
	json_ptr list(json_object_new_array());
	for (int32_t i = -2; i <= engine_state_.last_tracks_loaded; ++i) {
		if (!engine_) {
			json_object_array_add(list.get(), json_object_new_string("no engine"));
			continue;
		}
		engine_metadata metadata;
		const ret_t r = engine_->get_metadata(metadata, i);
		if (r)
			continue;
		json_ptr item = json_make_object();
		json_add_string(item.get(), "req_status", ret_to_string(r));
		json_add_int(item.get(), "absolute_index", metadata.absolute_index);
		json_add_int(item.get(), "relative_index", metadata.relative_index);
		json_add_int(item.get(), "timeline_index", metadata.timeline_index);
		json_add_cstr(item.get(), "track_id", metadata.track_id);
		json_add_double(item.get(), "duration", to_seconds(metadata.duration));
		json_object_array_add(list.get(), item.release());
	}
	return list;
}

} // namespace qarn
