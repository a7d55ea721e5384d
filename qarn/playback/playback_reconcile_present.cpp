// The reconciliation's steps for the entry to play now: none found, queueing it, a skip and an abort.

#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/timeline_flag.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track/content_provider.h"
#include "util/rate_limiter.h"

#include <optional>
#include <string>

namespace qarn {

namespace {

rate_limiter empty_queue_limiter(30 * NS_PER_SEC);

} // namespace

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

std::optional<ret_t> qarn_playback::queue_entry_to_play(int32_t play_pos, qarn_timeline_entry &entry, bool applicable,
							qarn_timeline_entries &entries)
{
	if (!is_playing())
		return reconcile_result(true, QARN_FFL,
					"ReconcileState6: no tracks loaded in engine and is_playing=false with play_pos=%d",
					play_pos);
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
	if (provider_differs(engine_->get_content_provider_id(), entry)) {
		const std::string text = fmt::format("Content provider switch from '{}' to '{}' play_pos: {}",
						     content_provider_name(engine_->get_content_provider_id()),
						     content_provider_name(entry.content_provider), play_pos);
		request_reinit(text.c_str(), QARN_FFL);
		return reconcile_result(true, QARN_FFL, "ReconcileState11: %s", text);
	}
	if (!entries.is_addable(play_pos)) {
		request_reschedule(QARN_FFL);
		return reconcile_result(
			true, QARN_FFL,
			"ReconcileState9: play_pos=%d is not addable to timeline_entries and request reschedule now.",
			play_pos);
	}
	if (ret_t q = engine_->queue_entry(entry, play_pos)) {
		entry.set_flags(timeline_flag::FailNotifyQueue);
		QARN_LOG_FAILURE(ret_chain(q, QARN_RET(FAIL, "Unable to queue track play_pos: %d id: '%s'", play_pos,
						      entry.track_id.c_str())),
			     LOG_CORVO, log_severity::ERROR);
		return std::nullopt;
	}
	entry.set_flags(timeline_flag::Pending);
	if (qarn_timeline_entry *held = entries.get(play_pos)) {
		if (held != &entry)
			*held = entry;
	} else if (ret_t a = entries.add_entry(entry, play_pos)) {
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
	const std::string flags = timeline_entry_flags_to_string(entry);
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Found skip request in timeline, skipping to next track in timeline ")
		.append_cstr(" timeline_index: ")
		.append_kv({"position", play_pos})
		.append_cstr(" track_flags: ")
		.append_kv({"flag_str", flags});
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
		entry.clear_flags(timeline_flag::Skip | timeline_flag::SkipCrossfade);
		set_expect_playback(is_playing(), "skip action and paused", QARN_FFL);
	}
	return reconcile_result(true, QARN_FFL,
				"ReconcileState14: found play_entry has flag ACTION_SKIP or SKIP_WITH_CROSSFADE with "
				"pos=%d skip_ret=%s",
				play_pos, ret_to_string(r));
}

ret_t qarn_playback::carry_out_abort(int32_t play_pos, qarn_timeline_entries &entries)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("playback abort_and_discard channel is carrying out with ")
		.append_kv({"pos_to_abort_from", std::to_string(play_pos)});
	if (play_pos >= 0) {
		// The entry may be gone from the timeline: the engine is stopped all
		// the same, and the texts say so.
		const qarn_timeline_entry *entry = entries.get(play_pos);
		const std::string reason = fmt::format("is_abort_and_discard_playback {} {}", play_pos,
						       entry != nullptr ? entry->track_id.c_str() : "<no entry>");
		QARN_LOG_FAILURE(stop_and_clear_engine(reason.c_str(), QARN_FFL), LOG_CORVO, log_severity::WARN);
		entry = entries.get(play_pos);
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_string(fmt::format("after stop_and_clear_engine requested in reconcile with pos:{} flags:{}",
						   play_pos,
						   entry != nullptr ? timeline_entry_flags_to_string(*entry) : "<no entry>"));
	}
	return reconcile_result(false, QARN_FFL, "ReconcileState5: abort_and_discard_playback with play_pos=%d", play_pos);
}

} // namespace qarn
