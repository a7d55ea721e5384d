// Bringing the engine's queue in step with the timeline: the locks, the passes and one pass's steps.

#include "qarn/app.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/playback/track_update_checks.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/timeline/timeline_flag.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/window_lock.h"
#include "qarn/trace.h"
#include "util/panic.h"
#include "util/rate_limiter.h"
#include "util/thread_role.h"

#include <optional>

namespace qarn {

namespace {

// One pass ends in one named outcome; an outcome that emptied or stopped the
// engine's queue is run again at once, at most four passes under one lock.
constexpr int MAX_PASSES = 4;
// The entry to play may start this much later than now without a warning.
constexpr duration_ns START_LOOK_AHEAD = 5 * NS_PER_SEC;
// After the first locked reconciliation, the tracks to come are checked
// against the content service from every later one.
constexpr duration_ns TRACK_CHECKS_AFTER = 5 * NS_PER_SEC;
rate_limiter test_stop_queue_limiter(10 * NS_PER_SEC);

duration_ns engine_position(const qarn_engine_interface &engine)
{
	return static_cast<duration_ns>(std::max(engine.position_s(), 0.0) * 1e9);
}

// The timeline's entries first, then the future, each tried for a tick;
// released in the reverse order.
struct timeline_and_future_lock {
	timeline_and_future_lock(qarn_timeline_entries &entries, qarn_timeline_entries *future)
		: timeline(&entries, qarn_playback::TICK, QARN_FFL)
	{
		if (timeline)
			this->future = window_lock(future, qarn_playback::TICK, QARN_FFL);
	}
	// Both held (a missing future counts as held).
	explicit operator bool() const noexcept { return timeline && future; }

	window_lock timeline;
	window_lock future;
};

} // namespace

ret_t qarn_playback::reconcile_outcome(bool ok, qarn_ffl ffl, const std::string &text)
{
	const std::string line = std::string("reconcile:") + (ok ? "true" : "false") + " with " + text;
	QARN_LOG(LOG_PLAYBACK, ok ? log_severity::DEBUG : log_severity::INFO).append_string(line);
	if (ok)
		return {};
	return qarn_make_ret(FAIL, ffl, line);
}

bool qarn_playback::provider_differs(content_provider_id engine, const qarn_timeline_entry &entry)
{
	return engine != entry.content_provider && entry.content_provider != content_provider_id::NONE;
}

namespace {
// One player per process; a process-wide total needs no path to the module.
std::atomic<int64_t> failed_lock_tries{0};
} // namespace

int64_t qarn_playback::lock_fail_total() noexcept
{
	return failed_lock_tries.load(std::memory_order_relaxed);
}

bool qarn_playback::reconcile_with_timeline(time_point_ns now)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	const trace_scope trace(__FILE__, "reconcile_with_timeline");
	if (timeline_ == nullptr)
		return true;
	qarn_future_provider *provider = future_provider_;
	qarn_timeline_entries &entries = timeline_->get_entries();
	qarn_timeline_entries *future = provider != nullptr ? &provider->get_future() : nullptr;
	const timeline_and_future_lock locks(entries, future);
	if (!locks) {
		if (last_lock_time_ > 0 && now - last_lock_time_ > 10 * NS_PER_SEC &&
		    did_not_lock_limiter_.try_acquire(steady_now()))
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::format("did not lock for {:.4f}s, tried {} times",
							   to_seconds(now - last_lock_time_), lock_fail_count_));
		++lock_fail_count_;
		failed_lock_tries.fetch_add(1, std::memory_order_relaxed);
		return false;
	}
	last_lock_time_ = now;
	lock_fail_count_ = 0;
	ret_t r;
	for (int pass = 0; pass < MAX_PASSES; ++pass) {
		run_timeline_jobs();
		r = reconcile_with_timeline_lock(now, provider);
		if (!r)
			break;
	}
	if (r)
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::format("reconcile_with_timeline failed to finish on {} tries, most recent failure: {}",
						   MAX_PASSES, ret_to_string(r)));
	// Measured on the steady clock: a wall clock set back after the first
	// lock must not hold the checks off until it catches up again.
	const time_point_ns steady = steady_clock();
	if (first_lock_time_ == 0)
		first_lock_time_ = steady;
	if (steady - first_lock_time_ > TRACK_CHECKS_AFTER)
		post_track_update_checks();
	return true;
}

ret_t qarn_playback::reconcile_with_timeline_lock(time_point_ns now, qarn_future_provider *provider)
{
	if (!engine_)
		QARN_PANIC("try to reconcile without engine");
	qarn_timeline_entries &entries = timeline_->get_entries();
	// Without a future provider the timeline's own entries are what follows.
	qarn_timeline_entries &future = provider != nullptr ? provider->get_future() : entries;
	QARN_ASSERT_WINDOW_LOCKED(entries);
	QARN_ASSERT_WINDOW_LOCKED(future);

	if (entries.get_max_size() == 0)
		return reconcile_result(true, QARN_FFL, "ReconcileState1: timeline_entries' capacity is 0.");
	if (std::optional<ret_t> stopped = stop_queue_for_test())
		return *std::move(stopped);
	int32_t play_pos = engine_state_.play_pos.load();
	bool notified = engine_state_.notified_playing.load();
	if (std::optional<ret_t> ending = end_of_song_stop(play_pos, notified))
		return *std::move(ending);
	if (abort_and_discard_requested_.exchange(false))
		return carry_out_abort(play_pos, entries);

	const int32_t first_unconsumed = entries.get_first_unconsumed_play_pos();
	const bool applicable = provider != nullptr && provider->is_future_applicable(first_unconsumed);
	const entry_to_play found = locate_entry_to_play(now, play_pos, first_unconsumed, applicable, entries, future);
	if (found.entry == nullptr)
		return nothing_to_play(found.pos, applicable);
	play_pos = found.pos;

	notified = engine_state_.notified_playing.load();
	if (std::optional<ret_t> differs = check_engine_track(play_pos, *found.entry, notified, applicable, entries))
		return *std::move(differs);
	if (!notified)
		return resume_engine(play_pos);
	if (engine_metadata current; engine_->get_metadata(current, 0)) {
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_string(fmt::format("engine is notified playing, but we can get the first entry's metadata, "
						   "this should never happen. play_pos={}",
						   play_pos));
		return reconcile_result(true, QARN_FFL,
					"ReconcileState16: metadata_status is not OK, do not the duration and thus can not "
					"reconcile and schedule the upcoming with play_pos=%d",
					play_pos);
	}
	QARN_LOG_FAILURE(timeline_->update_played_time(play_pos, engine_position(*engine_), QARN_FFL), LOG_CORVO,
		     log_severity::ERROR);
	// Without a future provider the timeline's own entries are the future,
	// which always continues it.
	if (provider != nullptr && !applicable) {
		request_reschedule(QARN_FFL);
		return reconcile_result(true, QARN_FFL,
					"ReconcileState17: the future needs to be rescheduled before enqueued future tracks "
					"to engine queue, request reschedule");
	}
	return queue_upcoming(play_pos, first_unconsumed, future, entries);
}

std::optional<ret_t> qarn_playback::stop_queue_for_test()
{
	if (!test_stop_queue_.load())
		return std::nullopt;
	const int32_t n = get_number_of_tracks_loaded_in_engine();
	if (test_stop_queue_limiter.try_acquire(steady_now()))
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_cstr("test_stop_queue is set, clearing logs and waiting for player to stop. queue_size: ")
			.append_kv({"size", n});
	if (n > 0)
		QARN_LOG_FAILURE(engine_->queue_clear(), LOG_CORVO, log_severity::ERROR);
	return reconcile_result(true, QARN_FFL, "ReconcileState2: test_stop_queue flag for testing is set to true");
}

std::optional<ret_t> qarn_playback::end_of_song_stop(int32_t play_pos, bool notified)
{
	const bool reinit_at_end = session_ != nullptr && session_->reinit_at_end_of_song.load();
	if (!notified && reinit_at_end) {
		request_reinit("reinit_at_end_of_song", QARN_FFL);
		session_->reinit_at_end_of_song.store(false);
		return reconcile_result(true, QARN_FFL, "ReconcileState3: reinit at end of song with play_pos=%d", play_pos);
	}
	const bool quitting = session_ != nullptr && session_->should_quit(false);
	if (!quitting && !reinit_at_end)
		return std::nullopt;
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr(" reinit_at_end_of_song: ")
		.append_kv({"reinit_at_end", reinit_at_end})
		.append_cstr(" quit: ")
		.append_kv({"quit", quitting})
		.append_cstr(". No new tracks will be scheduled");
	// The playing track is left to finish.
	if (const int32_t n = get_number_of_tracks_loaded_in_engine(); n > 1) {
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_string(fmt::format("{} at end of song requested, clearing queue (had {} items)",
						   session_->quit_at_end_of_song.load() ? "Quit" : "Reinit", n));
		QARN_LOG_FAILURE(engine_->queue_clear(), LOG_CORVO, log_severity::ERROR);
	}
	if (play_pos >= 0)
		QARN_LOG_FAILURE(timeline_->update_played_time(play_pos, engine_position(*engine_), QARN_FFL),
			     LOG_CORVO, log_severity::ERROR);
	return reconcile_result(true, QARN_FFL,
				"ReconcileState4: about to quit || reinit at end of song with play_pos=%d", play_pos);
}

void qarn_playback::keep_played_time_at_quit()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	const int32_t play_pos = engine_state_.play_pos.load();
	if (!engine_ || timeline_ == nullptr || (play_pos < 0 && ends_in_chain_.empty()))
		return;
	{
		const window_lock lock = lock_timeline_for(WAIT_LIMIT);
		if (!lock) {
			QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
				.append_cstr("Timeline locked at the quit: the played time stays as last reconciled");
			return;
		}
		write_heard_times();
	}
	// The quit's own save ran before this job. A quit that came through the
	// application loop keeps that loop turning until this post has run;
	// without one the modules may already be shut down when it would.
	if (session_ == nullptr || !session_->should_quit(true))
		return;
	QARN_LOG_FAILURE(app_->post([app = app_] { return app->save(nullptr); }, QARN_FFL), LOG_CORVO,
		     log_severity::ERROR);
}

void qarn_playback::write_heard_times()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	QARN_ASSERT_WINDOW_LOCKED(timeline_->get_entries());
	// A stop told before is applied while the chain still holds its end.
	run_timeline_jobs();
	// The ends the chain still holds of the entries before were not heard.
	finish_ends_in_chain();
	if (const int32_t play_pos = engine_state_.play_pos.load(); play_pos >= 0 && engine_)
		write_heard_time(play_pos);
}

duration_ns qarn_playback::unheard_of(const stopped_end &end) const
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (end.dropped)
		return *end.dropped;
	// Nothing of a later track has entered: its end is the newest the
	// chain holds (which a fade's older tail may follow).
	if (boundaries_in_ < end.boundary)
		return static_cast<duration_ns>((dsp_ != nullptr ? dsp_->newest_held_ms() : chain_held_ms_) * 1e6);
	// The entry's end, as the output will meet it, by the boundary after
	// it: the newest the chain holds, or one before it; none held once the
	// output has played it.
	if (dsp_ == nullptr)
		return 0;
	const std::vector<double> ends = dsp_->held_ends_ms();
	const uint64_t newer = boundaries_in_ - end.boundary;
	return newer < ends.size() ? static_cast<duration_ns>(ends[newer] * 1e6) : 0;
}

void qarn_playback::write_heard_time(int32_t play_pos)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	QARN_ASSERT_WINDOW_LOCKED(timeline_->get_entries());
	const std::optional<dsp_boundary> boundary = dsp_ != nullptr ? dsp_->held_boundary() : std::nullopt;
	duration_ns heard = 0;
	if (boundary) {
		// Of the playing entry only what of the overlap has played was heard.
		heard = static_cast<duration_ns>(boundary->overlap_ms * 1e6) -
			static_cast<duration_ns>(boundary->before_ms * 1e6);
	} else {
		// What was heard, not what the chain was handed ahead of it.
		const auto held = static_cast<duration_ns>(chain_held_ms_ * 1e6);
		heard = engine_position(*engine_) - held;
	}
	QARN_LOG_FAILURE(timeline_->update_played_time(play_pos, std::max<duration_ns>(heard, 0), QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
}

qarn_playback::entry_to_play qarn_playback::locate_entry_to_play(time_point_ns now, int32_t play_pos,
								 int32_t first_unconsumed, bool applicable,
								 qarn_timeline_entries &entries,
								 qarn_timeline_entries &future)
{
	qarn_timeline_entry *entry = nullptr;
	if (play_pos == -1) {
		timeline_entry_at found = entries.find_entry_to_play_at(now, false);
		qarn_timeline_entries *window = &entries;
		const char *source = "timeline";
		if (!found && applicable) {
			found = future.find_next_entry_to_play_at(now);
			window = &future;
			source = "future";
		}
		play_pos = found.pos;
		entry = found.entry;
		if (entry != nullptr && get_number_of_tracks_loaded_in_engine() == 0 && yield_to_cached(*window, play_pos))
			entry = window->get(play_pos);
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_cstr(entry != nullptr ? "Found " : "Did not find ")
			.append_cstr("entry to play, last source looked at: ")
			.append_cstr(source)
			.append_cstr(". Pos: ")
			.append_kv({"position", play_pos});
	} else {
		entry = entries.get(play_pos);
	}
	if (entry == nullptr)
		return {play_pos, nullptr};
	if (entry->playback_start > now + START_LOOK_AHEAD)
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_kv({"message", "playback_start starts in the future (weird)"})
			.append_kv({"seconds", to_seconds(entry->playback_start - now)});
	while (entry != nullptr && entry->has_flags(timeline_flag::FailNotifyQueue)) {
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_cstr("Track '")
			.append_kv({"track_id", std::string(entry->track_id.c_str())})
			.append_cstr("' has timeline_flag_notify_queue_failed, skipping");
		++play_pos;
		entry = (applicable && play_pos >= first_unconsumed) ? future.get(play_pos) : entries.get(play_pos);
	}
	return {play_pos, entry};
}

std::optional<ret_t> qarn_playback::check_engine_track(int32_t play_pos, qarn_timeline_entry &entry, bool notified,
						       bool applicable, qarn_timeline_entries &entries)
{
	if (get_number_of_tracks_loaded_in_engine() == 0)
		return queue_entry_to_play(play_pos, entry, applicable, entries);
	if (entry.has_any_flags(timeline_flag::Skip | timeline_flag::SkipCrossfade))
		return carry_out_skip(play_pos, entry);
	engine_metadata current;
	if (notified && !engine_->get_metadata(current, 0) && entry.track_id != qarn_track_id(current.track_id)) {
		QARN_LOG_FAILURE(stop_and_clear_engine("Current playing track changed", QARN_FFL), LOG_CORVO,
			     log_severity::WARN);
		return reconcile_result(false, QARN_FFL,
					"ReconcileState15: metadata_check and track_id mismatch and stop engine and "
					"clear engine queue now.");
	}
	return std::nullopt;
}

ret_t qarn_playback::resume_engine(int32_t play_pos)
{
	const int32_t n = get_number_of_tracks_loaded_in_engine();
	if (n > 0 && is_playing()) {
		QARN_LOG_FAILURE(engine_->play(), LOG_CORVO, log_severity::ERROR);
		const std::string reason = fmt::format(
			"Expecting playback, engine is not playing - play_pos:{} and tracks in engine:{}", play_pos, n);
		set_expect_playback(true, reason.c_str(), QARN_FFL);
	}
	return reconcile_result(true, QARN_FFL,
				"ReconcileState16: engine is not playing and thus can not reconcile and schedule "
				"the upcoming with play_pos=%d",
				play_pos);
}

} // namespace qarn
