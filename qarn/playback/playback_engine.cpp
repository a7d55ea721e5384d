// Starting, stopping and watching the audio engine.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/event.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/engine_callbacks_instrumented.h"
#include "qarn/playback/playback.h"
#include "qarn/playback/track_update_checks.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track/content_provider.h"
#include "util/panic.h"
#include "util/rate_limiter.h"
#include "util/thread_role.h"
#include "util/time.h"

namespace qarn {

namespace {

rate_limiter silence_notice_limiter(NS_PER_SEC);

} // namespace

ret_t qarn_playback::init_engine(time_point_ns now, const engine_start_params &params)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	(void)now;
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("init_interface with content_provider: ")
		.append_kv({"content_provider",
			    content_provider_name(static_cast<content_provider_id>(params.content_provider))});
	reset_engine();
	if (timeline_ != nullptr) {
		const window_lock lock = lock_timeline_for(TICK);
		if (!lock)
			return QARN_RET(T_FAIL_WOULD_BLOCK, "Timeline unavailable with 10 ms");
		timeline_->playback_reset();
	}
	engine_ = create_engine(params.content_provider);
	if (!engine_)
		return QARN_RET(FAIL, "Failed to init playback engine with provider id %d", params.content_provider);
	if (session_ != nullptr)
		session_->reinit_at_end_of_song.store(false);

	const time_point_ns t = qarn_now();
	if (ret_t r = engine_->init(params, std::make_unique<engine_callbacks_instrumented>(engine_state_, SLOW_CALLBACK), t))
		return r;
	if (ret_t r = engine_->request_offline_token("vantrel"))
		return r;
	if (ret_t r = app_->fire_event_no_data(ENGINE_LOADED, t, QARN_FFL))
		return r;

	const qarn_config &config = app_->get_config();
	if (config.level_has_key(config_level::MERGED, "playback_volume"))
		target_volume_.store(clamp_volume(config.get_int("playback_volume", nullptr, 0)));
	current_volume_.store(target_volume_.load());
	if (dsp_ != nullptr)
		if (ret_t r = dsp_->set_volume(current_volume_.load()))
			return r;
	QARN_LOG_FAILURE(app_->post([this]() -> ret_t { return update_volume_errors(); }, QARN_FFL), LOG_CORVO,
		     log_severity::ERROR);

	const bool paused = is_paused();
	if (audio_session_callback_) {
		const bool silence = config.get_bool("play_silence", nullptr, false);
		if (!paused || silence) {
			const bool granted = audio_session_callback_(true);
			if (ret_t r = set_is_suspended(!granted))
				return r;
		} else if (ret_t r = set_is_suspended(true)) {
			return r;
		}
	}
	if (paused)
		return engine_->pause();
	return {};
}

void qarn_playback::post_track_update_checks()
{
	// A reconciliation may come every tick: one pending scan is enough.
	if (track_checks_posted_.exchange(true))
		return;
	const ret_t posted = app_->post(
		[this]() -> ret_t {
			track_checks_posted_.store(false);
			check_track_updates();
			return {};
		},
		QARN_FFL);
	if (posted)
		track_checks_posted_.store(false);
}

void qarn_playback::check_track_updates()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (timeline_ == nullptr || track_checks_closed_)
		return;
	if (!track_checks_)
		track_checks_ = std::make_unique<timeline_track_checks>(
			track_check_peers{app_, track_db_, auth_, metric_collector_, requests_});
	track_checks_->check(*timeline_, qarn_now(), etag_validity_.load());
}

void qarn_playback::close_track_checks()
{
	QARN_ASSERT_APPLICATION_THREAD();
	// A scan posted before may still run: it sends nothing. A silent network
	// would hold the running checks, and the quit with them, for their whole
	// time-out: they end unanswered, as the request manager's do.
	track_checks_closed_ = true;
	track_checks_.reset();
}

ret_t qarn_playback::qarn_shutdown(qarn_application *)
{
	close_track_checks();
	return {};
}

ret_code_t qarn_playback::reset_engine()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	ret_code_t code = T_OK;
	if (engine_) {
		engine_->shutdown();
		engine_.reset();
		code = ret_code(app_->fire_event_no_data(ENGINE_UNLOADED, qarn_now(), QARN_FFL));
	}
	engine_state_.reset();
	return code;
}

void qarn_playback::silent_check()
{
	const duration_ns limit = reinit_time_limit_.load();
	if (!engine_ || limit == 0 || !get_expect_playback() || engine_state_.reinit_requested.load())
		return;
	const time_point_ns last = time_last_frame_.load();
	// Only a quit asked for now stops the watchdog: one pending at the end
	// of the song needs it, or a silent engine never gets there.
	if (last <= 0 || (session_ != nullptr && session_->should_quit(true)))
		return;
	const duration_ns silence = steady_clock() - last;
	if (silence > limit) {
		if (silence > REINIT_VISIBLE && app_->get_config().get_bool("watchdog", nullptr, false))
			QARN_PANIC("Playback hanged completely, quitting process");
		if (session_ != nullptr && session_->quit_at_end_of_song.load()) {
			QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
				.append_string(fmt::format("No music for {}, and we are in a quit_at_end_of_song. Goodbye..",
							   format_duration_seconds(silence)));
			session_->request_quit("quit_at_end_of_song", QARN_FFL);
			return;
		}
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_cstr("Will reinit playback engine")
			.append_cstr(" reason: ")
			.append_kv({"reason", "Silence check failed"})
			.append_cstr(" time: ")
			.append_kv(make_log_kv(silence));
		request_reinit("Silence check failed", QARN_FFL);
		time_last_frame_.store(0);
		return;
	}
	if (static_cast<double>(silence) > static_cast<double>(limit) * 0.5 &&
	    silence_notice_limiter.try_acquire(steady_now()))
		QARN_LOG(LOG_CORVO, log_severity::NOTICE)
			.append_cstr(" No music for ")
			.append_kv(make_log_kv(silence))
			.append_cstr(" seconds... Will soon reinit engine");
}

ret_t qarn_playback::update_volume_errors()
{
	if (errors_ == nullptr)
		return {};
	const int32_t v = target_volume_.load();
	const std::string text = fmt::format("Current volume: {}", v);
	ret_t r;
	if (v >= 25) {
		r = ret_chain(r, errors_->do_clear_error(DEVICE_ERROR_NO_VOLUME, text));
		r = ret_chain(r, errors_->do_clear_error(DEVICE_ERROR_LOW_VOLUME, text));
	} else if (v >= 1) {
		r = ret_chain(r, errors_->do_clear_error(DEVICE_ERROR_NO_VOLUME, text));
		r = ret_chain(r, errors_->set_error(DEVICE_ERROR_LOW_VOLUME, text));
	} else {
		r = ret_chain(r, errors_->do_clear_error(DEVICE_ERROR_LOW_VOLUME, text));
		r = ret_chain(r, errors_->set_error(DEVICE_ERROR_NO_VOLUME, text));
	}
	return r;
}

ret_t qarn_playback::check_reinit(time_point_ns steady_now_value, duration_ns &next_run)
{
	next_run = 0;
	const time_point_ns last = last_reinit_time_.load();
	if (last > 0 && steady_now_value - last < REINIT_VISIBLE) {
		// Once more when the reinit is no longer news.
		next_run = REINIT_VISIBLE + NS_PER_SEC;
		return QARN_RET(FAIL, "Corvo did a playback reinit at %s (UTC) (%s seconds ago)",
				format_time_utc(steady_to_system_time(last)),
				format_duration_seconds(steady_now_value - last));
	}
	return {};
}

} // namespace qarn
