// Bringing the engine's queue in step with the timeline. One pass ends in
// one named outcome; an outcome that emptied or stopped the engine's queue
// is run again at once, at most four passes under one lock.

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/playback/module/playback.h"
#include "qarn/playback/module/track_update_checks.h"
#include "qarn/session.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_flag.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/trace.h"
#include "qarn/track/content_provider.h"
#include "util/panic.h"
#include "util/rate_limiter.h"

#include <cstdarg>
#include <optional>

namespace qarn {

namespace {

// Bounds how long one call can hold the timeline's lock. If the fourth pass still asks for
// another, the call logs that and leaves the rest to a later call.
constexpr int MAX_PASSES = 4;
// The entry to play may start this much later than now without a warning.
constexpr duration_ns START_LOOK_AHEAD = 5 * NS_PER_SEC;
// After the first locked reconciliation, the tracks to come are checked
// against the content service from every later one.
constexpr duration_ns TRACK_CHECKS_AFTER = 5 * NS_PER_SEC;
// The limiters live as long as the program, so their intervals run across passes and calls and a
// lasting condition does not fill the log.
rate_limiter test_stop_queue_limiter(10 * NS_PER_SEC);
rate_limiter empty_queue_limiter(30 * NS_PER_SEC);
rate_limiter provider_changed_limiter(30 * NS_PER_SEC);

// The flag says whether the pass is over, not whether it went well: true returns an empty result
// and ends the loop, false returns FAIL and asks for another pass. So a pass that had to request a
// reinit still reports true. With false, the format "ReconcileState5: play_pos=%d" and 3, the text
// is "reconcile:false with ReconcileState5: play_pos=3".
template <typename... Args>
ret_t reconcile_result(bool ok, qarn_ffl ffl, const char *format, const Args &...args)
{
	const std::string text =
		std::string("reconcile:") + (ok ? "true" : "false") + " with " + fmt::sprintf(format, args...);
	QARN_LOG(LOG_PLAYBACK, ok ? log_severity::DEBUG : log_severity::INFO).append_string(text);
	if (ok)
		return {};
	return qarn_make_ret(FAIL, ffl, text);
}

const char *provider_text(content_provider_id id)
{
	return content_provider_name(id);
}

// An entry without a provider of its own plays on whatever engine runs.
bool provider_differs(content_provider_id engine, const qarn_timeline_entry &entry)
{
	return engine != entry.content_provider && entry.content_provider != content_provider_id::NONE;
}

duration_ns engine_position(const qarn_engine_interface &engine)
{
	// A negative position counts as the start of the track; 1.5 seconds become 1500000000
	// nanoseconds.
	return static_cast<duration_ns>(std::max(engine.position_s(), 0.0) * 1e9);
}

// The timeline's entries first, then the future; on false neither is held.
bool trylock_timeline_and_future(qarn_timeline_entries &entries, qarn_timeline_entries *future)
{
	if (!entries.try_lock_for(QARN_FFL, qarn_playback::TICK))
		return false;
	// Without a future there is one lock to take. Each attempt gives up after TICK, so the
	// playback thread waits two ticks at most. If the second attempt fails, the first lock is
	// given back, because the caller unlocks only after true.
	if (future == nullptr || future->try_lock_for(QARN_FFL, qarn_playback::TICK))
		return true;
	entries.unlock(QARN_FFL);
	return false;
}

} // namespace

// False means only that the locks could not be taken and nothing was done. True is returned even
// when all passes were used up, as that has been logged already.
bool qarn_playback::reconcile_with_timeline(time_point_ns now)
{
	const trace_scope trace(__FILE__, "reconcile_with_timeline");
	if (timeline_ == nullptr)
		return true;
	auto *provider = app_->find<qarn_scheduler_interface>();
	qarn_timeline_entries &entries = timeline_->get_entries();
	qarn_timeline_entries *future = provider != nullptr ? &provider->get_future() : nullptr;
	if (!trylock_timeline_and_future(entries, future)) {
		// A last_lock_time_ of 0 means there has been no successful lock to measure from, so no
		// warning is given until one has been obtained.
		if (last_lock_time_ > 0 && now - last_lock_time_ > 10 * NS_PER_SEC &&
		    did_not_lock_limiter_.try_acquire(steady_now()))
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::format("did not lock for {:.4f}s, tried {} times",
							   to_seconds(now - last_lock_time_), lock_fail_count_));
		++lock_fail_count_;
		return false;
	}
	last_lock_time_ = now;
	lock_fail_count_ = 0;
	ret_t r;
	for (int pass = 0; pass < MAX_PASSES; ++pass) {
		// Run before every pass and with the locks held, so that the pass sees the timeline as
		// these jobs leave it.
		run_timeline_jobs();
		r = reconcile_with_timeline_lock(now, provider);
		if (!r)
			break;
	}
	// The loop breaks as soon as r is empty, so a failure left here means that all four passes
	// asked for another one.
	if (r)
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::format("reconcile_with_timeline failed to finish on {} tries, most recent failure: {}",
						   MAX_PASSES, ret_to_string(r)));
	// Measured on the steady clock: a wall clock set back after the first
	// lock must not hold the checks off until it catches up again.
	const time_point_ns steady = steady_clock();
	// Zero stands for not yet set. On the first locked call the difference below is therefore 0
	// and no checks are posted.
	if (first_lock_time_ == 0)
		first_lock_time_ = steady;
	if (steady - first_lock_time_ > TRACK_CHECKS_AFTER)
		post_track_update_checks();
	if (future != nullptr)
		future->unlock(QARN_FFL);
	entries.unlock(QARN_FFL);
	return true;
}

// One pass, run with the timeline and future locked. It settles stop, reinit, quit and abort
// requests first, then finds the entry that should play, gets the engine to hold it, and adds what
// follows only once the engine reports that it is playing. Each return names the outcome; only a
// failed one makes the caller run the pass again.
ret_t qarn_playback::reconcile_with_timeline_lock(time_point_ns now, qarn_scheduler_interface *provider)
{
	if (!engine_)
		QARN_PANIC("try to reconcile without engine");
	qarn_timeline_entries &entries = timeline_->get_entries();
	// Without a future provider the timeline's own entries are what follows.
	qarn_timeline_entries &future = provider != nullptr ? provider->get_future() : entries;

	if (entries.get_max_size() == 0)
		return reconcile_result(true, QARN_FFL, "ReconcileState1: timeline_entries' capacity is 0.");
	if (test_stop_queue_) {
		const int32_t n = get_number_of_tracks_loaded_in_engine();
		if (test_stop_queue_limiter.try_acquire(steady_now()))
			QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
				.append_cstr("test_stop_queue is set, clearing logs and waiting for player to stop. queue_size: ")
				.append_kv({"size", n});
		// The pass ends here each time while the flag is set, so nothing new is queued and the
		// engine runs dry.
		if (n > 0)
			QARN_LOG_FAILURE(engine_->queue_clear(), LOG_CORVO, log_severity::ERROR);
		return reconcile_result(true, QARN_FFL, "ReconcileState2: test_stop_queue flag for testing is set to true");
	}
	int32_t play_pos = engine_state_.play_pos.load();
	bool notified = engine_state_.notified_playing.load();
	const bool reinit_at_end = session_ != nullptr && session_->reinit_at_end_of_song.load();
	// The reinit waits until the engine no longer reports playing. The session's flag is cleared
	// along with the request, so one wish leads to one reinit.
	if (!notified && reinit_at_end) {
		request_reinit("reinit_at_end_of_song", QARN_FFL);
		session_->reinit_at_end_of_song.store(false);
		return reconcile_result(true, QARN_FFL, "ReconcileState3: reinit at end of song with play_pos=%d", play_pos);
	}
	const bool quitting = session_ != nullptr && session_->should_quit(false);
	if (quitting || reinit_at_end) {
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_cstr(" reinit_at_end_of_song: ")
			.append_kv({"reinit_at_end", reinit_at_end})
			.append_cstr(" quit: ")
			.append_kv({"quit", quitting})
			.append_cstr(". No new tracks will be scheduled");
		// The playing track is left to finish.
		if (const int32_t n = get_number_of_tracks_loaded_in_engine(); n > 1) {
			// The count includes the playing track, so 1 would mean that nothing is waiting behind
			// it and there is nothing to clear.
			QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
				.append_string(fmt::format("{} at end of song requested, clearing queue (had {} items)",
							   session_->quit_at_end_of_song.load() ? "Quit" : "Reinit", n));
			QARN_LOG_FAILURE(engine_->queue_clear(), LOG_CORVO, log_severity::ERROR);
		}
		// The normal update further down is not reached on this path, so the played time of the
		// last track is kept current here.
		if (play_pos >= 0)
			QARN_LOG_FAILURE(timeline_->update_played_time(play_pos, engine_position(*engine_), QARN_FFL),
				     LOG_CORVO, log_severity::ERROR);
		return reconcile_result(true, QARN_FFL,
					"ReconcileState4: about to quit || reinit at end of song with play_pos=%d", play_pos);
	}
	// Reads and clears the request in one step. Clearing matters because the abort asks for
	// another pass, which would otherwise abort again until the passes ran out.
	if (abort_and_discard_requested_.exchange(false))
		return carry_out_abort(play_pos, entries);

	// The first position the timeline has not consumed is where the future must join on. It is
	// read once, so the whole pass works with the same boundary.
	const int32_t first_unconsumed = entries.get_first_unconsumed_play_pos();
	const bool applicable = provider != nullptr && provider->is_future_applicable(first_unconsumed);
	qarn_timeline_entry *entry = nullptr;
	// At -1 the engine is on no known position, so one is looked for by time: in the timeline
	// first, and in the future only if that still fits the timeline. Otherwise the engine's own
	// position is the one to look up.
	if (play_pos == -1) {
		timeline_entry_at found = entries.find_entry_to_play_at(now, false);
		const char *source = "timeline";
		if (!found && applicable) {
			found = future.find_next_entry_to_play_at(now);
			source = "future";
		}
		play_pos = found.pos;
		entry = found.entry;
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
		return nothing_to_play(play_pos, applicable);
	if (entry->playback_start > now + START_LOOK_AHEAD)
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_kv({"message", "playback_start starts in the future (weird)"})
			.append_kv({"seconds", to_seconds(entry->playback_start - now)});
	// An entry that the engine refused keeps its flag and is stepped over. Positions from
	// first_unconsumed on come from the future if it is applicable: with play_pos 4 and
	// first_unconsumed 6, position 5 is read from the timeline and 6 from the future. The walk
	// ends at the first unflagged entry or where none is left.
	while (entry->has_flags(timeline_flag::FailNotifyQueue)) {
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_cstr("Track '")
			.append_kv({"track_id", std::string(entry->track_id.c_str())})
			.append_cstr("' has timeline_flag_notify_queue_failed, skipping");
		++play_pos;
		entry = (applicable && play_pos >= first_unconsumed) ? future.get(play_pos) : entries.get(play_pos);
		if (entry == nullptr)
			return nothing_to_play(play_pos, applicable);
	}

	notified = engine_state_.notified_playing.load();
	if (get_number_of_tracks_loaded_in_engine() == 0) {
		// An empty engine is given the entry first. A value means that the pass ended in there; no
		// value means that it goes on below.
		if (std::optional<ret_t> ended = queue_entry_to_play(play_pos, *entry, applicable, entries))
			return *std::move(ended);
	} else {
		// Checked before the track comparison, so a requested skip is carried out on what the
		// engine holds now.
		if (entry->has_any_flags(timeline_flag::Skip | timeline_flag::SkipCrossfade))
			return carry_out_skip(play_pos, *entry);
		engine_metadata current;
		// Index 0 is the track being played. It is compared only when the engine reports playing
		// and its metadata could be read; a mismatch means the timeline was changed under the
		// engine, so everything is stopped and the next pass starts from an empty engine.
		if (notified && !engine_->get_metadata(current, 0) && entry->track_id != qarn_track_id(current.track_id)) {
			QARN_LOG_FAILURE(stop_and_clear_engine("Current playing track changed", QARN_FFL), LOG_CORVO,
				     log_severity::WARN);
			return reconcile_result(false, QARN_FFL,
						"ReconcileState15: metadata_check and track_id mismatch and stop engine and "
						"clear engine queue now.");
		}
	}

	if (!notified) {
		// This is how a track queued above gets started: play is called here, the engine's play
		// report sets notified_playing, and a later pass gets past this block to queue what
		// follows.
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
	if (engine_metadata current; engine_->get_metadata(current, 0)) {
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_string(fmt::format("engine is notified playing, but we can get the first entry's metadata, "
						   "this should never happen. play_pos={}",
						   play_pos));
		// Reported as finished, since another pass at once would ask the same engine the same
		// question.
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
		// The new future is made by an application job, which needs time to run, so the pass ends
		// instead of asking for another.
		request_reschedule(QARN_FFL);
		return reconcile_result(true, QARN_FFL,
					"ReconcileState17: the future needs to be rescheduled before enqueued future tracks "
					"to engine queue, request reschedule");
	}
	return queue_upcoming(play_pos, first_unconsumed, future, entries);
}

// Handles a position without an entry. A loaded engine is stopped and another pass is requested,
// which then finds the engine empty; an empty one ends the reconciliation, with a new future
// requested if the present one does not fit.
ret_t qarn_playback::nothing_to_play(int32_t play_pos, bool applicable)
{
	set_expect_playback(false, "No coming up tracks are scheduled not expect playback", QARN_FFL);
	if (get_number_of_tracks_loaded_in_engine() > 0) {
		QARN_LOG_FAILURE(stop_and_clear_engine("No track to play was found, but engine queue is not empty. "
						       "stopping playback...",
						       QARN_FFL),
			     LOG_CORVO, log_severity::WARN);
		return reconcile_result(false, QARN_FFL,
					"ReconcileState13: No track to play was found, but engine is not empty.playing "
					"and clear queue, set expect playback to false");
	}
	if (!is_playing())
		return reconcile_result(true, QARN_FFL,
					"ReconcileState6: no tracks loaded in engine and is_playing=false with play_pos=%d",
					play_pos);
	if (empty_queue_limiter.try_acquire(steady_now()))
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_cstr("Play queue is empty, and there is nothing to play right now.");
	if (!applicable)
		request_reschedule(QARN_FFL);
	return reconcile_result(
		true, QARN_FFL,
		"ReconcileState7: no track in engine and no playback to play with play_pos=%d future_applicable=%d",
		play_pos, applicable ? 1 : 0);
}

// Gives the empty engine its first track and records it in the timeline. Returns an outcome if the
// pass must end, and no value if it may go on, which includes the case that the engine refused the
// track.
std::optional<ret_t> qarn_playback::queue_entry_to_play(int32_t play_pos, qarn_timeline_entry &entry, bool applicable,
							qarn_timeline_entries &entries)
{
	if (!is_playing())
		return reconcile_result(true, QARN_FFL,
					"ReconcileState6: no tracks loaded in engine and is_playing=false with play_pos=%d",
					play_pos);
	// A started entry is not queued a second time, as that would play the track from the engine's
	// queue again.
	if (entry.has_flags(timeline_flag::Started)) {
		QARN_LOG(LOG_PLAYBACK, log_severity::ERROR)
			.append_cstr("Playback engine is empty, but track supposed to start playing is already marked "
				     "started. play_pos: ")
			.append_kv({"position", play_pos})
			.append_cstr(" with flags: ")
			.append_string(timeline_entry_flags_to_string(entry))
			.append_cstr(" track_id:")
			.append_string(entry.track_id.c_str());
		return reconcile_result(
			true, QARN_FFL,
			"ReconcileState8: current play_entry has TIMELINE_FLAG_STARTED with play_pos=%d future_applicable=%d",
			play_pos, applicable ? 1 : 0);
	}
	// An engine serves one provider, so a track of another one needs a new engine. The reinit is
	// only requested here; the entry stays unqueued until it has happened.
	if (provider_differs(engine_->get_content_provider_id(), entry)) {
		const std::string text = fmt::format("Content provider switch from '{}' to '{}' play_pos: {}",
						     provider_text(engine_->get_content_provider_id()),
						     provider_text(entry.content_provider), play_pos);
		request_reinit(text.c_str(), QARN_FFL);
		return reconcile_result(true, QARN_FFL, "ReconcileState11: %s", text);
	}
	// Asked before the engine gets the track, so that it is not handed one for which the timeline
	// has no place.
	if (!entries.is_addable(play_pos)) {
		request_reschedule(QARN_FFL);
		return reconcile_result(
			true, QARN_FFL,
			"ReconcileState9: play_pos=%d is not addable to timeline_entries and request reschedule now.",
			play_pos);
	}
	if (ret_t q = engine_->queue_entry(entry, play_pos)) {
		// The engine is still empty, so the caller ends its pass as not playing. The flag makes a
		// later pass step over this entry and try the next position.
		entry.set_flags(timeline_flag::FailNotifyQueue);
		QARN_LOG_FAILURE(ret_chain(q, QARN_RET(FAIL, "Unable to queue track play_pos: %d id: '%s'", play_pos,
						      entry.track_id.c_str())),
			     LOG_CORVO, log_severity::ERROR);
		return std::nullopt;
	}
	// Set before the copy below, so that the timeline's own entry carries the flag too.
	entry.set_flags(timeline_flag::Pending);
	// An entry found in the timeline is already in place. One that came from the future is written
	// over what the timeline holds at that position, or added if it holds nothing.
	if (qarn_timeline_entry *held = entries.get(play_pos)) {
		if (held != &entry)
			*held = entry;
	} else if (ret_t a = entries.add_entry(entry, play_pos)) {
		// The engine now has a track that the timeline does not know, and later comparisons by
		// position would go wrong, so a fresh engine is requested.
		const std::string text =
			fmt::format("Successfully queued track to engine but failed to add it to timeline, will reinit. "
				    "Fail reason: {} entry: {} position: {}",
				    ret_to_string(a), entry.track_id.c_str(), play_pos);
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN).append_string(text);
		request_reinit(text.c_str(), QARN_FFL);
		return reconcile_result(true, QARN_FFL, "ReconcileState10: %s", text);
	}
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Added track ")
		.append_kv({"index", play_pos})
		.append_cstr(" '")
		.append_kv({"track_id", std::string(entry.track_id.c_str())})
		.append_cstr("' to play_pos: ")
		.append_kv({"position", play_pos});
	return std::nullopt;
}

ret_t qarn_playback::carry_out_skip(int32_t play_pos, qarn_timeline_entry &entry)
{
	// Taken now because the flags are cleared before the last log line that shows them.
	const std::string flags = timeline_entry_flags_to_string(entry);
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Found skip request in timeline, skipping to next track in timeline ")
		.append_cstr(" timeline_index: ")
		.append_kv({"position", play_pos})
		.append_cstr(" track_flags: ")
		.append_kv({"flag_str", flags});
	// If both skip flags are set, the crossfade is used.
	const ret_t r = engine_->skip(entry.has_flags(timeline_flag::SkipCrossfade));
	QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
	// A failed skip keeps the request: the next pass tries again.
	if (!r) {
		QARN_LOG(LOG_PLAYBACK, log_severity::DEBUG)
			.append_cstr("Skip complete ")
			.append_cstr(" timeline_index: ")
			.append_kv({"position", play_pos})
			.append_cstr(" track_flags: ")
			.append_kv({"flag_str", flags});
		// Cleared only after the engine accepted the skip, and both together, so that one request
		// does not skip two tracks.
		entry.clear_flags(timeline_flag::Skip | timeline_flag::SkipCrossfade);
		set_expect_playback(is_playing(), "skip action and paused", QARN_FFL);
	}
	// Reported as finished even if the skip failed, so the retry comes with a later call and not
	// at once.
	return reconcile_result(true, QARN_FFL,
				"ReconcileState14: found play_entry has flag ACTION_SKIP or SKIP_WITH_CROSSFADE with "
				"pos=%d skip_ret=%s",
				play_pos, ret_to_string(r));
}

ret_t qarn_playback::queue_upcoming(int32_t play_pos, int32_t first_unconsumed, qarn_timeline_entries &future,
				    qarn_timeline_entries &entries)
{
	// rel counts from the playing track, which is 0 in the engine's queue. The walk starts at the
	// first unconsumed position but no earlier than the next track: with play_pos 7 and
	// first_unconsumed 9 it starts at rel 2, position 9; with first_unconsumed -1 it starts at rel
	// 1, position 8.
	for (int32_t rel = std::max(first_unconsumed - play_pos, 1);;) {
		const int32_t pos = play_pos + rel;
		// Ends after upcoming_size_ tracks ahead or at the end of the future, whose last play
		// position is itself no longer part of it.
		if (rel > upcoming_size_ || pos >= future.get_last_play_pos())
			return reconcile_result(true, QARN_FFL, "Stage26: End of the reconcile timeline, Succeeded.");
		qarn_timeline_entry *e = future.get(pos);
		// Tested ahead of the other cases, so an immediate entry wins even where the engine
		// already holds a track.
		if (e != nullptr && e->has_flags(timeline_flag::Immediate))
			return play_immediately(play_pos, pos, *e, entries);
		if (e == nullptr || e->has_flags(timeline_flag::AfterPause))
			return end_of_upcoming(rel, first_unconsumed, entries);
		// The engine already has a track at this index, so it is compared and not queued again.
		// With three tracks loaded, rel 1 and 2 are compared and rel 3 is the first to be queued.
		if (rel < get_number_of_tracks_loaded_in_engine()) {
			if (std::optional<ret_t> ended = compare_queued(pos, rel, *e, first_unconsumed, entries))
				return *std::move(ended);
			++rel;
			continue;
		}
		// The running engine plays on with what it has. The switch is made when this entry becomes
		// the one to play, in queue_entry_to_play.
		if (provider_differs(engine_->get_content_provider_id(), *e)) {
			if (provider_changed_limiter.try_acquire(steady_now()))
				QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
					.append_cstr("Unable to queue upcoming track, content_provider changed from ")
					.append_kv({"prev_name", provider_text(engine_->get_content_provider_id())})
					.append_cstr(" to ")
					.append_kv({"new_name", provider_text(e->content_provider)});
			return reconcile_result(true, QARN_FFL,
						"ReconcileState19: unable to queue upcoming track due to the content provider "
						"changed.");
		}
		if (ret_t q = engine_->queue_entry(*e, pos)) {
			e->set_flags(timeline_flag::FailNotifyQueue);
			// Copied before the removal below, after which the entry must not be used any more.
			const std::string id = e->track_id.c_str();
			QARN_LOG_FAILURE(ret_chain(q, QARN_RET(FAIL_IS_NOT_PLAYABLE, "Unable to queue track queue_pos: %d '%s'",
							  pos, id.c_str())),
				     LOG_CORVO, log_severity::ERROR);
			// The timeline's own entries stay where the engine knows them.
			if (&future != &entries && future.remove_entry(*e))
				continue; // the future moved up: the same position again
			// The entry is still at this position, so the walk moves past it; staying would offer
			// the same entry to the engine again without end.
			QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
				.append_cstr("Tried to erase entry '")
				.append_kv({"track_id", id})
				.append_cstr("', but it failed.");
			++rel;
			continue;
		}
		// Entries from the future are copied into the timeline at the same position, so that both
		// agree on what the engine holds. If the timeline is itself the future, the entry is
		// already there.
		if (&future != &entries) {
			if (qarn_timeline_entry *held = entries.get(pos)) {
				*held = *e;
			} else if (ret_t a = entries.add_entry(*e, pos)) {
				QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
					.append_cstr("Successfully queued track to engine but failed to add it to timeline, "
						     "will reinit. ")
					.append_cstr("Fail reason:")
					.append_kv({"ret_string", ret_to_string(a)})
					.append_cstr(", entry: ")
					.append_kv({"track_id", std::string(e->track_id.c_str())})
					.append_cstr(", position: ")
					.append_kv({"position", pos});
				// As with the first track, a track known to the engine alone would put the two out
				// of step.
				request_reinit("Failed to add upcoming track to timeline", QARN_FFL);
				return reconcile_result(true, QARN_FFL,
							"ReconcileState20: failed to add upcoming track to timeline and reinit now");
			}
		}
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_cstr("Added upcoming track ")
			.append_kv({"position", pos})
			.append_cstr(" '")
			.append_kv({"track_id", std::string(e->track_id.c_str())})
			.append_cstr("'");
		++rel;
	}
}

// Checks one track waiting in the engine against the entry planned for its place. No value means
// they match; a mismatch clears the engine's queue and asks for another pass, which queues the
// planned tracks anew.
std::optional<ret_t> qarn_playback::compare_queued(int32_t pos, int32_t rel, const qarn_timeline_entry &upcoming,
						   int32_t first_unconsumed, qarn_timeline_entries &entries)
{
	engine_metadata queued;
	// Without metadata nothing can be said about the queued track, so the queue is left alone and
	// the pass ends.
	if (ret_t r = engine_->get_metadata(queued, rel)) {
		QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
		return reconcile_result(true, QARN_FFL, "ReconcileState21: failed to get the meta data of relative_queue_pos=%d",
					rel);
	}
	const bool other_track = upcoming.track_id != qarn_track_id(queued.track_id);
	if (!other_track && !provider_differs(engine_->get_content_provider_id(), upcoming))
		return std::nullopt;
	// What the engine holds from here on is not what follows: its queue
	// goes, and the timeline is cut back to what was consumed.
	QARN_LOG_FAILURE(engine_->queue_clear(), LOG_CORVO, log_severity::ERROR);
	// At -1 there is no boundary to cut back to, so the timeline is left as it is.
	if (first_unconsumed != -1)
		QARN_LOG_FAILURE(entries.set_last_play_pos(first_unconsumed), LOG_CORVO, log_severity::WARN);
	// If both the track and the provider differ, the track change is the one named.
	if (other_track)
		return reconcile_result(false, QARN_FFL,
					"ReconcileState22: Upcoming track changed from '%s' to '%s' at %d(relative_queue_pos: "
					"%d), clearing queue.",
					queued.track_id, upcoming.track_id.c_str(), pos, rel);
	return reconcile_result(false, QARN_FFL,
				"ReconcileState23: Upcoming track content_provider changed from %s to %s, clearing queue",
				provider_text(engine_->get_content_provider_id()), provider_text(upcoming.content_provider));
}

ret_t qarn_playback::end_of_upcoming(int32_t rel, int32_t first_unconsumed, qarn_timeline_entries &entries)
{
	// The engine holds nothing at this index or beyond, so plan and queue agree. With three tracks
	// loaded and no entry at rel 1, on the other hand, two queued tracks no longer have a place in
	// the plan.
	if (rel >= get_number_of_tracks_loaded_in_engine())
		return reconcile_result(true, QARN_FFL, "ReconcileState18: no queue_entry in the future or with AFTER_PAUSE");
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("No upcoming track scheduled, but there is a track in queue. Clearing...");
	const char *cleared =
		"ReconcileState25: No upcoming track scheduled, but there is a track in queue. Clearing...";
	// The timeline is left uncut while the engine may still hold the tracks; the next pass tries
	// to clear again.
	if (engine_->queue_clear())
		return reconcile_result(false, QARN_FFL, cleared);
	// The engine's queue is already empty but the timeline still lists those tracks. Another pass
	// could not repair that, so a reinit is requested and the pass ends.
	if (entries.set_last_play_pos(first_unconsumed)) {
		request_reinit("Engine and timeline out of sync", QARN_FFL);
		return reconcile_result(true, QARN_FFL, "ReconcileState24: Engine and timeline out of sync");
	}
	return reconcile_result(false, QARN_FFL, cleared);
}

// Asks the scheduler for a new future without delay, by way of an application job. While an
// earlier request is marked as open, further calls return at once, so the passes that follow do
// not pile up jobs.
void qarn_playback::request_reschedule(qarn_ffl ffl)
{
	if (reschedule_requested_.load())
		return;
	auto *provider = app_ != nullptr ? app_->find<qarn_scheduler_interface>() : nullptr;
	if (provider == nullptr)
		return;
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Playback future is not applicable, requesting reschedule from: ")
		.append_ffl(ffl);
	const ret_t posted = app_->post([provider, ffl]() -> ret_t { return provider->request_new_future(ffl, 0.0); },
					QARN_FFL);
	// Marked as open only if the job was posted; after a failed post the next call tries again.
	reschedule_requested_.store(!posted);
}

// Stops the engine if a position is playing, then asks for another pass, which chooses the entry
// to play afresh. With play_pos -1 there is nothing to stop.
ret_t qarn_playback::carry_out_abort(int32_t play_pos, qarn_timeline_entries &entries)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("playback abort_and_discard channel is carrying out with ")
		.append_kv({"pos_to_abort_from", std::to_string(play_pos)});
	if (play_pos >= 0) {
		// The entry may be gone from the timeline: the engine is stopped all
		// the same, and the texts say so.
		const qarn_timeline_entry *entry = entries.get(play_pos);
		// The text copies the track id now, since stopping cuts the timeline and may take the
		// entry away.
		const std::string reason = fmt::format("is_abort_and_discard_playback {} {}", play_pos,
						       entry != nullptr ? entry->track_id.c_str() : "<no entry>");
		QARN_LOG_FAILURE(stop_and_clear_engine(reason.c_str(), QARN_FFL), LOG_CORVO, log_severity::WARN);
		// Looked up again for the same reason: the earlier pointer may no longer lead to an entry.
		entry = entries.get(play_pos);
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_string(fmt::format("after stop_and_clear_engine requested in reconcile with pos:{} flags:{}",
						   play_pos,
						   entry != nullptr ? timeline_entry_flags_to_string(*entry) : "<no entry>"));
	}
	return reconcile_result(false, QARN_FFL, "ReconcileState5: abort_and_discard_playback with play_pos=%d", play_pos);
}

// Makes way for an entry that must not wait for the playing track. It does not queue the entry
// itself: the engine is stopped and emptied, and the pass it asks for looks for the entry to play
// from the beginning.
ret_t qarn_playback::play_immediately(int32_t play_pos, int32_t pos, const qarn_timeline_entry &upcoming,
				      qarn_timeline_entries &entries)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_string(fmt::format("Found upcoming entry to be played immediately: {}", pos));
	if (play_pos > 0) {
		// The entries it jumps over, the playing one included, are marked
		// as passed over by whoever asked for it.
		timeline_flag passed = timeline_flag::None;
		if (upcoming.ondemand == ONDEMAND_QUEUE)
			passed = timeline_flag::SkippedByQueue;
		else if (upcoming.ondemand == ONDEMAND_PLAY_FROM || upcoming.ondemand == ONDEMAND_PLAY_FROM_ANY)
			passed = timeline_flag::SkippedByChannel;
		// The target itself is not marked: from play_pos 4 to position 7, the entries 4, 5 and 6
		// are.
		for (int32_t i = play_pos; i < pos; ++i) {
			qarn_timeline_entry *entry = entries.get(i);
			if (entry == nullptr)
				continue;
			QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
				.append_string(fmt::format("Adding {} to {}", timeline_flag_names().name_of(passed), i));
			entry->set_flags(passed);
		}
	}
	(void)stop_and_clear_engine("play_immediate", QARN_FFL);
	return reconcile_result(false, QARN_FFL, "ReconcileState17b: An upcoming track is set to be played immediately");
}

// Drops the wish to play, empties the engine and cuts the timeline back to its first unconsumed
// position, so that both agree again. Failures of the engine are logged and do not stop the
// remaining steps; the result tells only whether the timeline could be cut.
ret_t qarn_playback::stop_and_clear_engine(const char *reason, qarn_ffl place)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
		.append_cstr("stop_and_clear_engine with reason:")
		.append_string(reason)
		.append_cstr(" at:")
		.append_ffl(place);
	set_expect_playback(false, reason, place);
	if (engine_) {
		QARN_LOG_FAILURE(engine_->stop(), LOG_CORVO, log_severity::WARN);
		QARN_LOG_FAILURE(engine_->queue_clear(), LOG_CORVO, log_severity::WARN);
		// Set here without waiting for the engine's stop report, because the next pass may follow
		// at once and would otherwise take the old position for the playing one.
		engine_state_.track_loaded = false;
		engine_state_.play_pos.store(-1);
	}
	qarn_timeline_entries &entries = timeline_->get_entries();
	// Entries queued ahead but not consumed are given up together with the engine's queue. If the
	// timeline refuses, it still lists tracks that the engine has lost, which only a reinit puts
	// right.
	if (ret_t r = entries.set_last_play_pos(entries.get_first_unconsumed_play_pos())) {
		request_reinit((std::string("Engine and timeline out of sync triggered from ") + reason).c_str(), place);
		return ret_chain(r, QARN_RET(FAIL,
					    "Engine and timeline out of sync, stopping playing and clear queue, set expect "
					    "playback to false with reason:%s at:%s",
					    reason, place.to_string()));
	}
	return {};
}

} // namespace qarn
