// The audio pump: the engine's PCM through the DSP chain to the host.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/playback/zero_buf.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/metrics.h"
#include "util/rate_limiter.h"
#include "util/thread_role.h"

#include <string_view>

namespace qarn {

namespace {

rate_limiter empty_buffer_limiter(10 * NS_PER_SEC);
rate_limiter not_playing_limiter(10 * NS_PER_SEC);
constexpr duration_ns NOT_PLAYING_AFTER = 10 * NS_PER_SEC;
// Announcements are cut in and out, never faded.
constexpr std::string_view NO_CROSSFADE_PREFIX = "tesselmark:announcement:";
// How far a finished track's played time may be from its length unremarked.
constexpr duration_ns PLAYED_DURATION_SLACK = 10 * NS_PER_SEC;

} // namespace

ret_t qarn_playback::pump(time_point_ns now)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (last_pump_end_ <= 0)
		last_pump_end_ = steady_clock();
	audio_delivered_ = false;
	const time_point_ns t1 = steady_clock();
	non_pump_time_taken_ = t1 - last_pump_end_;
	if (non_pump_time_taken_ > SLOW_NON_PUMP) {
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_kv({"message", "Slow non-pump"})
			.append_cstr(": ")
			.append_kv(make_log_kv(non_pump_time_taken_));
		if (qarn_metric_families *families = metrics())
			families->monitor_slow_non_pumps_total.Increment();
	}

	ret_t r;
	if (engine_)
		r = ret_drop_code(engine_->pump(now), FAIL_UNINITIALIZED);
	if (!audio_delivered_ && dsp_ != nullptr) {
		zero_buf<short> none;
		double buffered_ms = 0.0;
		(void)dsp_->process(none, &sample_format_, buffered_ms);
		chain_held_ms_ = buffered_ms;
	}

	const time_point_ns t2 = steady_clock();
	last_pump_end_ = t2;
	pump_time_taken_ = t2 - t1;
	if (pump_time_taken_ > SLOW_PUMP) {
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_kv({"message", "Slow pump"})
			.append_cstr(": ")
			.append_kv(make_log_kv(pump_time_taken_));
		if (qarn_metric_families *families = metrics())
			families->monitor_slow_pumps_total.Increment();
	}
	return r;
}

void qarn_playback::playback_on_audio_data(circ_buf_marked_pull_interface<short> &pull,
					   const qarn_sample_format *format, double *time_buffered_ms,
					   size_t *samples_consumed)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (format != nullptr) {
		sample_format_ = *format;
		const bool announcement = format->track_id.starts_with(NO_CROSSFADE_PREFIX);
		const int32_t crossfade_s = crossfade_length_s_.get(app_->get_config(), [](const qarn_config &config) {
			return config.get_int("crossfade_length", nullptr, 0);
		});
		sample_format_.crossfade_length = announcement ? 0 : static_cast<duration_ns>(crossfade_s) * NS_PER_SEC;
	}
	double buffered = time_buffered_ms != nullptr ? *time_buffered_ms : 0.0;
	const bool boundary = pull.is_on_marker();
	const int32_t taken = dsp_ != nullptr ? dsp_->process(pull, &sample_format_, buffered) : 0;
	// The chain's newest boundary is the last that entered: its number tells
	// whose end the chain holds.
	if (boundary && taken > 0)
		++boundaries_in_;
	if (time_buffered_ms != nullptr)
		*time_buffered_ms = buffered;
	chain_held_ms_ = buffered;
	audio_delivered_ = true;
	const size_t n = taken > 0 ? static_cast<size_t>(taken) : 0;
	if (samples_consumed != nullptr)
		*samples_consumed = n;
	const time_point_ns t = steady_clock();
	if (n > 0) {
		frames_played_ += n;
		time_last_frame_.store(t);
	}
	if (buffered == 0.0 && empty_buffer_limiter.try_acquire(steady_now()))
		QARN_LOG(LOG_ENGINE, log_severity::INFO).append_cstr("DSP sample buffer is empty");
	if (expect_playback_.load() && t - time_last_frame_.load() > NOT_PLAYING_AFTER &&
	    not_playing_limiter.try_acquire(steady_now()))
		QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
			.append_kv({"message", "Not playing"})
			.append_cstr(" time buffered [ms]: ")
			.append_kv({"duration", buffered})
			.append_cstr(" samples consumed: ")
			.append_kv({"samples_consumed", static_cast<uint64_t>(n)})
			.append_cstr(" samples available: ")
			.append_kv({"samples_available", static_cast<uint64_t>(pull.left_to_marker())})
			.append_cstr(" is_on_marker: ")
			.append_kv({"marked", pull.is_on_marker()})
			.append_cstr(" frames played: ")
			.append_kv({"frames_played", frames_played_});
}

void qarn_playback::post_played_duration_check(const qarn_timeline_entry &entry, duration_ns played,
					       int32_t timeline_index)
{
	qarn_track_db_interface *track_db = track_db_;
	QARN_LOG_FAILURE(app_->post(
			     [entry, played, timeline_index, track_db]() -> ret_t {
				     duration_ns expected = entry.get_duration();
				     qarn_track *track = nullptr;
				     if (track_db != nullptr && !track_db->get(entry.track_id, &track) && track != nullptr)
					     expected = static_cast<duration_ns>(track->duration_ms) * NS_PER_MS;
				     const duration_ns delta = played - expected;
				     const bool as_expected = delta >= -PLAYED_DURATION_SLACK && delta <= PLAYED_DURATION_SLACK;
				     QARN_LOG(LOG_PLAYBACK, as_expected ? log_severity::INFO : log_severity::WARN)
					     .append_kv({"message", as_expected ? "Track had expected duration"
										: "Track did not have expected duration"})
					     .append_cstr(" track_id: '")
					     .append_kv({"track_id", std::string(entry.track_id.c_str())})
					     .append_cstr("'")
					     .append_cstr(" timeline_index: ")
					     .append_kv({"timeline_index", timeline_index})
					     .append_cstr(" expected duration: ")
					     .append_kv({"exp_duration", to_seconds(expected)})
					     .append_cstr(" actual duration: ")
					     .append_kv({"act_duration", to_seconds(played)})
					     .append_cstr(" delta:")
					     .append_kv({"exp_delta", to_seconds(delta)})
					     .append_cstr(" track_flags: ")
					     .append_kv({"flag_str", timeline_entry_flags_to_string(entry)});
				     return {};
			     },
			     QARN_FFL),
		     LOG_CORVO, log_severity::ERROR);
}

int32_t qarn_playback::get_number_of_tracks_loaded_in_engine()
{
	if (!engine_)
		return 0;
	int32_t size = 0;
	if (ret_t r = engine_->queue_size(size)) {
		if (engine_state_.track_loaded)
			QARN_LOG(LOG_PLAYBACK, log_severity::ERROR).append_cstr("Track loaded but no queue size!");
		QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
		size = 0;
	}
	const int32_t n = size + (engine_state_.track_loaded ? 1 : 0);
	if (n != engine_state_.last_tracks_loaded) {
		engine_state_.last_tracks_loaded = n;
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_cstr("QueueSize: ")
			.append_kv({"size", n})
			.append_cstr(" (track_loaded: ")
			.append_kv({"track_loaded", engine_state_.track_loaded})
			.append_cstr(")");
	}
	return n;
}

void qarn_playback::set_expect_playback(bool expect, const char *reason, qarn_ffl ffl)
{
	const bool old = expect_playback_.exchange(expect);
	if (old != expect) {
		QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
			.append_cstr(expect ? "Player is now expecting playback reason: "
					    : "Player is NOT longer expecting playback reason: ")
			.append_kv({"reason", std::string(reason != nullptr ? reason : "<null>")})
			.append_cstr(" from ")
			.append_ffl(ffl);
		time_last_frame_.store(0);
	}
	if (!expect && session_ != nullptr && session_->quit_at_end_of_song.load()) {
		QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
			.append_cstr("No longer expecting playback and quit_at_end_of_song = true : quitting");
		session_->request_quit("quit_at_end_of_song", QARN_FFL);
	}
}

} // namespace qarn
