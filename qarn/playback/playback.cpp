#include "qarn/playback/playback.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/monitor_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/request/request_manager.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback_commands.h"
#include "qarn/playback/track_update_checks.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track/content_provider.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <algorithm>
#include <condition_variable>

namespace qarn {

int32_t clamp_volume(int64_t volume) noexcept
{
	return static_cast<int32_t>(std::clamp<int64_t>(volume, 0, 100));
}

qarn_playback::qarn_playback()
	: qarn_playback_interface(MODULE_PLAYBACK, "playback"), engine_state_(*this),
	  confirm_playing_task_(make_task_def(
		  CONFIRM_PLAYING_TASK, 30 * NS_PER_SEC, 30 * NS_PER_SEC,
		  [this](qarn_task_interface *task, qarn_promise *, time_point_ns) {
			  duration_ns threshold = 0;
			  ret_t r = confirm_playing(steady_clock(), threshold);
			  // The check repeats every threshold instead of every period.
			  if (task != nullptr)
				  task->set_next_period(threshold);
			  return r;
		  },
		  DEVICE_ERROR_NOT_PLAYING, 0, nullptr, 0)),
	  check_reinit_task_(make_task_def(
		  CHECK_REINIT_TASK, 10 * NS_PER_SEC, 10 * NS_PER_SEC,
		  [this](qarn_task_interface *task, qarn_promise *, time_point_ns) {
			  duration_ns next_run = 0;
			  ret_t r = check_reinit(steady_clock(), next_run);
			  if (task != nullptr && next_run > 0)
				  task->set_next_delays_and_jitter(next_run, next_run, 0.0);
			  return r;
		  },
		  DEVICE_ERROR_REINIT, 0, nullptr, 0))
{
}

qarn_playback::~qarn_playback() = default;

ret_t qarn_playback::qarn_init(qarn_application *app)
{
	QARN_ASSERT_APPLICATION_THREAD();
	app_ = app;
	dsp_ = app->find<qarn_dsp_interface>();
	timeline_ = app->find<qarn_timeline_interface>();
	errors_ = app->find<qarn_error_set_interface>();
	soundzone_ = app->find<qarn_soundzone_interface>();
	auth_ = app->find<qarn_auth_interface>();
	scheduler_ = app->find<qarn_scheduler_interface>();
	playback_plan_ = app->find<qarn_playback_plan_interface>();
	tasks_ = app->find<qarn_task_manager_interface>();
	prefetch_ = app->find<qarn_prefetch_interface>();
	track_db_ = app->find<qarn_track_db_interface>();
	diskcache_ = app->find<qarn_diskcache_interface>();
	monitor_ = app->find<qarn_monitor_interface>();
	metric_collector_ = app->find<qarn_metric_collector_interface>();
	session_ = app->get_session();
	// The request manager starts first and has filled its context.
	if (auto *manager = app->find<qarn_request_manager_interface>())
		requests_ = manager->context();
	else
		requests_ = {app, session_};
	choose_future_provider();
	engine_state_peers engine_peers;
	engine_peers.app = app;
	engine_peers.diskcache = diskcache_;
	engine_peers.timeline = timeline_;
	engine_peers.track_db = track_db_;
	engine_peers.errors = errors_;
	engine_state_.init(engine_peers);
	if (auto *cmds = app->find<qarn_cmd_interface>())
		register_playback_commands(*cmds, *this);

	const qarn_config &config = app->get_config();
	// A stored volume outside 0..100 (a hand-edited file, an older build)
	// must never reach the chain.
	if (config.level_has_key(config_level::MERGED, "playback_volume"))
		target_volume_.store(clamp_volume(config.get_int("playback_volume", nullptr, 0)));
	upcoming_size_.store(config.get_int("timeline", "upcoming_size", nullptr, 0));
	prefetch_disabled_.store(!config.get_bool("diskcache", "enabled", nullptr, false));
	read_config_copies(config);

	{
		const std::lock_guard lock(start_params_mutex_);
		forced_engine_ = config.get_string("playback", "test_force_engine", nullptr, std::string());
		if (soundzone_ != nullptr)
			start_params_.zone_content_provider = soundzone_->get_content_provider();
		set_start_provider_locked();
		if (!forced_engine_.empty())
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::format("Forcing engine: {} ({})", forced_engine_,
							   start_params_.zone_content_provider));
		copy_zone_locked();
	}

	if (tasks_ != nullptr)
		for (const qarn_task_def *task : {&confirm_playing_task_, &check_reinit_task_}) {
			tasks_->register_task(*task);
			QARN_LOG_FAILURE(tasks_->run_in(task->name, 30 * NS_PER_SEC, QARN_FFL), LOG_CORVO,
				     log_severity::ERROR);
		}
	return {};
}

void qarn_playback::read_config_copies(const qarn_config &config)
{
	reinit_time_limit_.store(static_cast<duration_ns>(config.get_int("reinit_time_limit", nullptr, 0)) *
				 NS_PER_SEC);
	etag_validity_.store(static_cast<duration_ns>(config.get_int("prefetch", "etag_validity_secs", nullptr, 0)) *
			     NS_PER_SEC);
	test_stop_queue_.store(config.get_bool("playback", "test_stop_queue", nullptr, false));
	track_pos_event_interval_ms_.store(config.get_int("playback", "track_pos_event_interval_ms", nullptr, 0));
}

void qarn_playback::choose_future_provider()
{
	// While no playback plan module is registered the scheduler keeps the
	// future, whatever the configuration asks for.
	if (playback_plan_ != nullptr && app_ != nullptr && playback_plan_enabled(app_->get_config()))
		future_provider_ = &playback_plan_->get_future_provider();
	else
		future_provider_ = scheduler_;
}

void qarn_playback::set_start_provider_locked()
{
	if (forced_engine_.empty()) {
		start_params_.content_provider = start_params_.zone_content_provider;
		return;
	}
	const auto id = content_provider_from_name(forced_engine_);
	start_params_.content_provider = static_cast<int32_t>(id.value_or(content_provider_id::NONE));
}

void qarn_playback::copy_zone_locked()
{
	if (soundzone_ != nullptr) {
		start_params_.soundzone_id = soundzone_->get_soundzone_id();
		start_params_.device_id = soundzone_->get_device_id();
		start_params_.iso_country = soundzone_->get_iso_country();
		start_params_.channel_id = soundzone_->get_channel_id();
	}
	if (auth_ != nullptr) {
		if (const auto token = auth_->get_qarn_access_token())
			start_params_.access_token = qarn_jwt_token(*token);
		else
			start_params_.access_token = {};
	}
}

engine_start_params qarn_playback::get_engine_start_params()
{
	const std::lock_guard lock(start_params_mutex_);
	return start_params_;
}

ret_t qarn_playback::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	QARN_ASSERT_APPLICATION_THREAD();
	switch (event.type) {
	case SOUNDZONE_ID_CHANGED:
		if (session_ != nullptr)
			session_->reinit_at_end_of_song.store(true);
		return {};
	case UPDATE_SOUNDZONE:
	case QARN_ACCESS_TOKEN_UPDATED:
	case LOCATION_UPDATED: {
		const std::lock_guard lock(start_params_mutex_);
		copy_zone_locked();
		return {};
	}
	case PLAYBACK_SOURCE_CHANGED: {
		std::string channel;
		{
			const std::lock_guard lock(start_params_mutex_);
			copy_zone_locked();
			channel = start_params_.channel_id;
		}
		if (auth_ != nullptr && auth_->is_paired() && channel.empty())
			wake();
		return {};
	}
	case CONTENT_PROVIDER_CHANGED:
		on_content_provider_changed();
		return {};
	case SHUTDOWN_INITIALIZED:
		close_track_checks();
		return post_job(
			[this]() -> ret_t {
				keep_played_time_at_quit();
				reset_engine();
				exit_playback_loop_.store(true);
				return {};
			},
			QARN_FFL);
	case L_AUTH_FAILED:
		return on_auth_failed(event);
	case SCHEDULER_COMPLETE:
		reschedule_requested_.store(false);
		wake();
		return {};
	case AUTHENTICATION_DONE:
		// Signed in: whether audio flows is checked at once.
		if (tasks_ == nullptr)
			return {};
		return tasks_->run_now(CONFIRM_PLAYING_TASK, QARN_FFL);
	case PLAYBACK_SESSION_UPDATED:
		return on_playback_session_updated();
	case L_SESSION_LOADED:
		session_loaded_.store(true);
		return {};
	case CONFIG_CHANGED: {
		const auto *key = std::get_if<qarn_event_config_key>(&event.data);
		if (key == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "The event %s does not include its key", event.to_string());
		return handle_config_changed(key->key_path, event.time);
	}
	default:
		(void)app;
		return {};
	}
}

void qarn_playback::on_content_provider_changed()
{
	const std::lock_guard lock(start_params_mutex_);
	if (soundzone_ != nullptr)
		start_params_.zone_content_provider = soundzone_->get_content_provider();
	set_start_provider_locked();
	if (!forced_engine_.empty())
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::format(
				"Forcing engine: {} as {}", forced_engine_,
				content_provider_name(static_cast<content_provider_id>(start_params_.zone_content_provider))));
}

ret_t qarn_playback::on_auth_failed(const qarn_event &event)
{
	const auto *status = std::get_if<int32_t>(&event.data);
	if (status == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "The event %s does not include its status", event.to_string());
	if (*status == 9) // no sound zone: the engine has nothing to play for
		QARN_LOG_FAILURE(post_job(
				     [this]() -> ret_t {
					     reset_engine();
					     return {};
				     },
				     QARN_FFL),
			     LOG_CORVO, log_severity::ERROR);
	return {};
}

ret_t qarn_playback::handle_config_changed(const std::string &key, time_point_ns time)
{
	const qarn_config &config = app_->get_config();
	if (key == "playback_volume") {
		const int64_t value = config.get_int64("playback_volume", nullptr, int64_t{0});
		if (value < 0)
			return {};
		target_volume_.store(clamp_volume(value));
		bring_tick_forward();
		ret_t r = update_volume_errors();
		return ret_chain(r, app_->fire_event_no_data(VOLUME_CHANGED, time, QARN_FFL));
	}
	if (key == "playback_paused")
		return app_->fire_event_no_data(PAUSE_STATE_CHANGED, time, QARN_FFL);
	if (key == "target_playback_plan_version") {
		// The provider is read on the playback thread: it changes there.
		QARN_LOG_FAILURE(post_job(
				     [this]() -> ret_t {
					     choose_future_provider();
					     wake();
					     return {};
				     },
				     QARN_FFL),
			     LOG_CORVO, log_severity::ERROR);
		return {};
	}
	if (key == "diskcache.enabled")
		prefetch_disabled_.store(!config.get_bool("diskcache", "enabled", nullptr, false));
	else if (key == "playback.track_pos_event_interval_ms" || key == "playback.test_stop_queue" ||
		 key == "prefetch.etag_validity_secs" || key == "reinit_time_limit")
		read_config_copies(config);
	return {};
}

ret_t qarn_playback::on_playback_session_updated()
{
	if (playback_plan_ == nullptr || playback_plan_->get_playback_session_id().has_value())
		return {};
	// The remote service ended the session: nothing is to play until a
	// new one starts.
	QARN_LOG_FAILURE(set_paused(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	return {};
}

json_ptr qarn_playback::get_json()
{
	struct slot {
		std::mutex mutex;
		std::condition_variable cv;
		json_ptr value;
	};
	auto shared = std::make_shared<slot>();
	if (ret_t r = post_job(
		    [this, shared]() -> ret_t {
			    json_ptr state = state_to_json();
			    const std::lock_guard lock(shared->mutex);
			    shared->value = std::move(state);
			    shared->cv.notify_all();
			    return {};
		    },
		    QARN_FFL))
		return ret_to_json_string(r);
	// A stalled or stopped playback thread must not hold the caller (the
	// application thread, a web worker) past the shutdown wait.
	std::unique_lock lock(shared->mutex);
	if (!shared->cv.wait_for(lock, std::chrono::nanoseconds(WAIT_LIMIT), [&] { return shared->value != nullptr; }))
		return ret_to_json_string(QARN_RET(FAIL_TIMEOUT, "the playback thread did not answer in %s",
						   format_duration_seconds(WAIT_LIMIT)));
	return std::move(shared->value);
}

ret_t qarn_playback::check_alive(time_point_ns now, duration_ns limit)
{
	const time_point_ns beat = heartbeat_.load();
	if (beat <= 0)
		return {};
	if (now - beat > limit)
		return QARN_RET(FAIL, "Playback thread is not alive, %s", format_duration_seconds(now - beat));
	return {};
}

ret_t qarn_playback::post_playback_job(select_job job, qarn_ffl ffl)
{
	return post_job(
		[job = std::move(job)]() mutable -> ret_t {
			job();
			return {};
		},
		ffl);
}

void qarn_playback::post_track_notification(int32_t type, const qarn_track_id &track_id, int32_t timeline_index,
					    int32_t track_position_ms, time_point_ns time)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	// Where in the chain the track stands as the engine tells it, not when
	// the job runs: by then the next track's audio may have followed.
	const uint64_t boundaries = boundaries_in_;
	{
		const std::lock_guard lock(job_mutex_);
		timeline_jobs_.emplace_back(
			[this, type, track_id, timeline_index, track_position_ms, time, boundaries]() -> ret_t {
				return handle_timeline_event(type, track_id, timeline_index, track_position_ms, time,
							     boundaries);
			});
	}
	wake();
}

void qarn_playback::run_timeline_jobs()
{
	if (timeline_ != nullptr)
		QARN_ASSERT_WINDOW_LOCKED(timeline_->get_entries());
	std::deque<job_fn> jobs;
	{
		const std::lock_guard lock(job_mutex_);
		jobs.swap(timeline_jobs_);
	}
	for (job_fn &job : jobs)
		(void)job();
}

void qarn_playback::request_reinit(const char *reason, qarn_ffl where)
{
	if (!engine_ || engine_state_.reinit_requested.load())
		return;
	QARN_LOG(LOG_CORVO, log_severity::NOTICE)
		.append_string(fmt::format("Content provider reinit requested: '{}' at: '{}'", reason != nullptr ? reason : "",
					   where.to_string()));
	engine_state_.reinit_requested.store(true);
}

bool qarn_playback::is_reinit_requested() const noexcept
{
	return engine_ && engine_state_.reinit_requested.load();
}

qarn_metric_families *qarn_playback::metrics() const
{
	return metric_collector_ != nullptr ? &metric_collector_->get_metrics().families() : nullptr;
}

void qarn_playback::reinit_if_requested()
{
	if (!engine_ || !engine_state_.reinit_requested.load())
		return;
	QARN_LOG(LOG_PLAYBACK, log_severity::WARN).append_cstr("Reinitializing playback engine requested, unloading...");
	last_reinit_time_.store(steady_clock());
	// The new chain holds nothing of the old: what it held is never heard.
	if (const window_lock lock = lock_timeline_for(-1))
		write_heard_times();
	if (dsp_ != nullptr)
		QARN_LOG_FAILURE(dsp_->reinit(), LOG_CORVO, log_severity::ERROR);
	reset_engine();
	if (qarn_metric_families *families = metrics())
		families->playback_reinit.Increment();
	QARN_LOG_FAILURE(set_is_suspended(false), LOG_CORVO, log_severity::WARN);
	if (const window_lock lock = lock_timeline_for(-1))
		run_timeline_jobs();
	wake();
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Playback engine unloaded.");
}

window_lock qarn_playback::lock_timeline_for(duration_ns wait)
{
	return window_lock(timeline_ != nullptr ? &timeline_->get_entries() : nullptr, wait, QARN_FFL);
}

bool qarn_playback::paused_in(const qarn_config &config)
{
	return config.get_bool("playback_paused", nullptr, false);
}

bool qarn_playback::is_paused() const
{
	return app_ != nullptr && paused_in(app_->get_config());
}

void qarn_playback::set_audio_session_callback(std::function<bool(bool)> callback)
{
	std::function<bool(bool)> old = std::move(callback);
	audio_session_callback_.swap(old);
}

ret_t qarn_playback::dsp_flush(bool crossfade)
{
	if (dsp_ == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "dsp nodes not available");
	// A plain flush drops all the chain holds, the ends of stopped entries
	// with it; a crossfade flush keeps them to fade them out. Here the
	// timeline may be locked elsewhere: the next tick closes the entries.
	if (!crossfade)
		for (stopped_end &end : ends_in_chain_)
			if (!end.dropped)
				end.dropped = unheard_of(end);
	return dsp_->audio_flush(crossfade);
}

ret_t qarn_playback::confirm_playing(time_point_ns steady_now_value, duration_ns &threshold)
{
	const int32_t seconds = app_->get_config().get_int("confirm_playing_threshold_seconds", nullptr, 0);
	threshold = seconds < 2 ? NS_PER_SEC : static_cast<duration_ns>(seconds) * NS_PER_SEC;
	const time_point_ns last = time_last_frame_.load();
	if (get_expect_playback() && last > 0 && steady_now_value - last > threshold)
		return QARN_RET(FAIL, "Last played audio frame was %s ago, limit: %s",
				format_duration_seconds(steady_now_value - last), format_duration_seconds(threshold));
	return {};
}

} // namespace qarn
