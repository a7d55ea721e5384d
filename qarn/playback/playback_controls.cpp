// The controls: volume, pause, suspension, skips and seeks. Everything that
// touches the engine or the timeline runs on the playback thread; the
// callers get the result of posting.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/event.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/playback_event/playback_event.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/timeline/timeline_flag.h"
#include "qarn/timeline/timeline_interface.h"

#include <cmath>
#include <limits>

namespace qarn {

ret_t qarn_playback::set_volume(int64_t volume)
{
	const int32_t v = clamp_volume(volume);
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("request qarn_playback::set_volume set")
		.append_cstr(" to: ")
		.append_kv({"volume", v})
		.append_cstr(" current_volume: ")
		.append_kv({"current_volume", current_volume_.load()})
		.append_cstr(" target_volume: ")
		.append_kv({"target_volume", target_volume_.load()})
		.append_cstr(" audio.volume_external: ")
		.append_kv({"volume_external", volume_external_.load()});
	volume_external_.store(false);
	app_->get_config().set_int(config_level::RUNTIME, v, "playback_volume", nullptr);
	return {};
}

void qarn_playback::on_output_volume(int32_t volume)
{
	const int32_t v = clamp_volume(volume);
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("vol_change_callback ").append_kv({"volume", v});
	volume_external_.store(true);
	app_->get_config().set_int(config_level::RUNTIME, v, "playback_volume", nullptr);
	trigger_post_playback_state();
}

ret_t qarn_playback::set_paused(bool paused, qarn_ffl ffl)
{
	const auto wanted = static_cast<int8_t>(paused);
	// A job is waiting or running: it applies this request too, so that a
	// flood of requests leaves at most one job behind, and the last wins.
	if (pause_wanted_.exchange(wanted) != PAUSE_NONE)
		return {};
	// No job is on its way, so the state is the last one asked for. While
	// suspended a request may still have an audio session to ask for.
	int8_t expected = wanted;
	if (!suspended_.load() && is_paused() == paused && pause_wanted_.compare_exchange_strong(expected, PAUSE_NONE))
		return {};
	ret_t posted = post_job([this, ffl]() -> ret_t { return apply_wanted_pause(ffl); }, ffl);
	if (posted)
		pause_wanted_.store(PAUSE_NONE);
	return posted;
}

ret_t qarn_playback::apply_wanted_pause(qarn_ffl ffl)
{
	int8_t applied = pause_wanted_.load();
	ret_t r;
	do {
		r = set_paused_internal(applied != 0, ffl);
	} while (!pause_wanted_.compare_exchange_strong(applied, PAUSE_NONE));
	return r;
}

ret_t qarn_playback::set_paused_internal(bool paused, qarn_ffl ffl)
{
	qarn_config &config = app_->get_config();
	const bool old = config.get_bool("playback_paused", nullptr, false);
	config.set_bool(config_level::RUNTIME, paused, "playback_paused", nullptr);
	const bool silence = config.get_bool("play_silence", nullptr, false);
	if (audio_session_callback_ && suspended_.load() && (silence || !paused)) {
		if (!audio_session_callback_(true))
			return {};
		if (ret_t r = set_is_suspended(false))
			return r;
	}
	const auto pause_event = [&]() -> ret_t {
		if (timeline_ == nullptr)
			return {};
		const auto position_ms = static_cast<int64_t>(last_track_pos_.load() * 1000.0);
		return timeline_->add_orphan_playback_event(std::make_unique<qarn_playback_event_pause>(
			qarn_now(), paused, position_ms * NS_PER_MS, std::nullopt));
	};
	// A repeat changes nothing: an event for each, under a peer that
	// repeats itself, would push the real ones out of the timeline's
	// bounded list of events still to report.
	if (paused == old)
		return {};
	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
		.append_cstr("set_paused paused: ")
		.append_kv({"paused", paused})
		.append_cstr(", from: ")
		.append_ffl(ffl);
	if (!engine_ || suspended_.load())
		return pause_event();
	ret_t r;
	if (paused) {
		r = engine_->pause();
		if (!r)
			set_expect_playback(false, "set_paused_internal", QARN_FFL);
		if (audio_session_callback_ && !silence) {
			audio_session_callback_(false);
			r = ret_chain(r, set_is_suspended(true));
		}
	} else {
		r = engine_->play();
		if (!r)
			set_expect_playback(true, "set_paused_internal", QARN_FFL);
	}
	trigger_post_playback_state();
	return r;
}

ret_t qarn_playback::set_audio_allowed(bool allowed)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr(allowed ? "qarn_playback::unsuspend is triggering..." : "qarn_playback::suspend is triggering...");
	if (allowed)
		return post_job([this]() -> ret_t { return do_unsuspend(); }, QARN_FFL);
	return post_job([this]() -> ret_t { return do_suspend(); }, QARN_FFL);
}

ret_t qarn_playback::set_is_suspended(bool value)
{
	if (suspended_.exchange(value) == value)
		return {};
	return fire_audio_allowed(!value);
}

ret_t qarn_playback::fire_audio_allowed(bool allowed)
{
	qarn_event event;
	event.type = AUDIO_ALLOWED_CHANGED;
	event.time = qarn_now();
	event.ffl = QARN_FFL;
	event.data = allowed;
	return app_->fire_event(std::move(event));
}

ret_t qarn_playback::do_suspend()
{
	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE).append_cstr("playback do_suspend...");
	// Told even when nothing changed: the asker hears its answer.
	ret_t r = set_is_suspended(true);
	r = ret_chain(r, fire_audio_allowed(false));
	if (engine_) {
		r = ret_chain(r, engine_->pause());
		if (dsp_ != nullptr && app_->get_config().get_bool("play_silence", nullptr, false))
			r = ret_chain(r, dsp_->pause(true, 0));
		if (!r)
			set_expect_playback(false, "do_suspend", QARN_FFL);
	}
	return r;
}

ret_t qarn_playback::do_unsuspend()
{
	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE).append_cstr("playback do_unsuspend...");
	ret_t r = set_is_suspended(false);
	r = ret_chain(r, fire_audio_allowed(true));
	if (engine_ && !is_paused()) {
		r = ret_chain(r, engine_->play());
		if (!r)
			set_expect_playback(true, "do_unsuspend", QARN_FFL);
		trigger_post_playback_state();
		return r;
	}
	if (dsp_ != nullptr && app_->get_config().get_bool("play_silence", nullptr, false)) {
		const bool p = is_paused();
		r = ret_chain(r, dsp_->pause(p, p && !suspended_.load() ? 1 : 0));
	}
	return r;
}

void qarn_playback::apply_dsp_pause(bool paused)
{
	if (dsp_ != nullptr)
		QARN_LOG_FAILURE(dsp_->pause(paused, paused && !suspended_.load() ? 1 : 0), LOG_CORVO, log_severity::ERROR);
}

ret_t qarn_playback::skip(bool crossfade)
{
	return post_job(
		[this, crossfade]() -> ret_t {
			QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Doing next track");
			if (!engine_)
				return QARN_RET(FAIL, "No engine");
			return engine_->skip(crossfade);
		},
		QARN_FFL);
}

ret_t qarn_playback::skip_tracks(int64_t count, bool crossfade)
{
	return post_job([this, count, crossfade]() -> ret_t { return do_skip_tracks(count, crossfade); }, QARN_FFL);
}

ret_t qarn_playback::skip_tracks(int32_t count, int32_t reason)
{
	if (reason != 0)
		return QARN_RET(FAIL_PARAM, "Unknown skip reason %d", reason);
	return skip_tracks(int64_t{count}, false);
}

ret_t qarn_playback::skip_with_reason(int32_t reason)
{
	return post_job([this, reason]() -> ret_t { return do_skip_with_reason(reason); }, QARN_FFL);
}

ret_t qarn_playback::do_skip_with_reason(int32_t reason)
{
	if (reason != 0)
		return QARN_RET(FAIL_PARAM, "Unknown skip reason %d", reason);
	const int32_t pos = engine_state_.play_pos.load();
	if (pos == -1) {
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_cstr("No entry found when 'skip_with_reason' was called. Since no entry is playing, no need "
				     "to skip");
		return {};
	}
	if (timeline_ != nullptr) {
		qarn_timeline_entries &entries = timeline_->get_entries();
		const timeline_lock_scope scope = entries.get_lock_scope(QARN_FFL);
		if (qarn_timeline_entry *entry = entries.get(pos)) {
			entry->set_flags(timeline_flag::SkippedByChannel);
			QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
				.append_string(fmt::format("skip_with_reason was called for pos:{} and flags:{}", pos,
							   timeline_entry_flags_to_string(*entry)));
		}
	}
	abort_and_discard();
	return {};
}

void qarn_playback::abort_and_discard()
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("scheduling abort and discard tracks");
	abort_and_discard_requested_.store(true);
	wake();
}

ret_t qarn_playback::do_skip_tracks(int64_t count, bool crossfade)
{
	if (session_ != nullptr && session_->quit_at_end_of_song.load()) {
		QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
			.append_cstr("Trying to skip when quit_at_end_of_song is true - quitting");
		session_->request_quit("quit_at_end_of_song", QARN_FFL);
		return {};
	}
	if (session_ != nullptr && session_->reinit_at_end_of_song.load()) {
		QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
			.append_cstr("Trying to skip when reinit_at_end_of_song is true - reinit...");
		request_reinit("reinit_at_end_of_song on next", QARN_FFL);
		session_->reinit_at_end_of_song.store(false);
		return {};
	}
	if (count == 0)
		return {};
	if (count < 0)
		return QARN_RET(FAIL_PARAM, "skip_tracks: a negative count %d", count);
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("cmd_skip_tracks: delta = ").append_kv({"delta", count});
	const int32_t i = engine_state_.play_pos.load();
	if (i < 0)
		return QARN_RET(FAIL_NOT_FOUND, "skip_tracks: no current playing entry:'%d' and nothing to skip", i);
	if (timeline_ == nullptr)
		return QARN_RET(FAIL_MODULE, "no timeline");
	if (ret_t r = mark_skipped(i, count, crossfade))
		return r;
	wake();
	// A skip is a wish to hear the next track: a paused player resumes.
	return set_paused(false, QARN_FFL);
}

ret_t qarn_playback::mark_skipped(int32_t i, int64_t count, bool crossfade)
{
	qarn_timeline_entries &entries = timeline_->get_entries();
	const timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
	// A count from outside may be anything: the walk ends at the timeline's
	// end, so limiting it there first keeps the sum in range.
	const int64_t last = entries.get_last_play_pos();
	const int32_t b = count >= last - i ? static_cast<int32_t>(last) : static_cast<int32_t>(i + count);
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Skip ahead to: ")
		.append_kv({"position", b})
		.append_cstr(". Current pos: ")
		.append_kv({"position2", i});
	if (b < entries.get_first_play_pos())
		return QARN_RET(FAIL, "Can't skip before start of timeline: %d vs %d (delta = %d)", b,
				entries.get_first_play_pos(), count);
	const time_point_ns now = qarn_now();
	int32_t p = i;
	for (; p < b; ++p) {
		qarn_timeline_entry *entry = entries.get(p);
		if (entry == nullptr)
			break;
		if (entry->has_flags(timeline_flag::AfterPause) && !entry->has_flags(timeline_flag::Started))
			break;
		entry->set_flags(timeline_flag::SkippedByUser |
				 (crossfade ? timeline_flag::SkipCrossfade : timeline_flag::Skip));
		if (now < entry->playback_start)
			entry->playback_start = now;
	}
	if (p < b)
		QARN_LOG(LOG_CORVO, log_severity::NOTICE)
			.append_cstr("skip_ahead reached a non-started AFTER_PAUSE and ignore skipping");
	return {};
}

ret_t qarn_playback::seek_to(int64_t position_ns)
{
	if (position_ns < 0)
		return post_job([this, position_ns]() -> ret_t { return do_seek_to(position_ns); }, QARN_FFL);
	// As for pausing: seeks faster than the playback thread takes them
	// leave one job, which seeks to the last.
	if (seek_wanted_.exchange(position_ns) != SEEK_NONE)
		return {};
	ret_t posted = post_job([this]() -> ret_t { return do_seek_to(seek_wanted_.exchange(SEEK_NONE)); }, QARN_FFL);
	if (posted)
		seek_wanted_.store(SEEK_NONE);
	return posted;
}

ret_t qarn_playback::do_seek_to(int64_t position_ns)
{
	if (position_ns < 0)
		return QARN_RET(FAIL_PARAM, "seek to a negative position %d", position_ns);
	if (!engine_)
		return QARN_RET(FAIL, "No engine");
	return engine_->seek_ms(position_ns / NS_PER_MS);
}

void qarn_playback::trigger_post_playback_state()
{
	if (app_ == nullptr || tasks_ == nullptr)
		return;
	QARN_LOG_FAILURE(app_->post(
			     [tasks = tasks_]() -> ret_t {
				     return ret_drop_code(
					     tasks->run_in_if_not_failed("soundzone::post_playback_state", NS_PER_MS, QARN_FFL),
					     FAIL_NOT_FOUND);
			     },
			     QARN_FFL),
		     LOG_CORVO, log_severity::ERROR);
}

} // namespace qarn
