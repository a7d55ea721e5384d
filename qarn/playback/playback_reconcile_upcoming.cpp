// The reconciliation's steps for the entries after the playing one: the engine's queue against what follows.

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

rate_limiter provider_changed_limiter(30 * NS_PER_SEC);

} // namespace

ret_t qarn_playback::queue_upcoming(int32_t play_pos, int32_t first_unconsumed, qarn_timeline_entries &future,
				    qarn_timeline_entries &entries)
{
	for (int32_t rel = std::max(first_unconsumed - play_pos, 1);;) {
		const int32_t pos = play_pos + rel;
		if (rel > upcoming_size_.load() || pos >= future.get_last_play_pos())
			return reconcile_result(true, QARN_FFL, "Stage26: End of the reconcile timeline, Succeeded.");
		qarn_timeline_entry *e = future.get(pos);
		if (e != nullptr && e->has_flags(timeline_flag::Immediate))
			return play_immediately(play_pos, pos, *e, entries);
		if (e == nullptr || e->has_flags(timeline_flag::AfterPause))
			return end_of_upcoming(rel, first_unconsumed, entries);
		if (rel < get_number_of_tracks_loaded_in_engine()) {
			if (std::optional<ret_t> ended = compare_queued(pos, rel, *e, first_unconsumed, entries))
				return *std::move(ended);
			++rel;
			continue;
		}
		if (provider_differs(engine_->get_content_provider_id(), *e)) {
			if (provider_changed_limiter.try_acquire(steady_now()))
				QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
					.append_cstr("Unable to queue upcoming track, content_provider changed from ")
					.append_kv({"prev_name", content_provider_name(engine_->get_content_provider_id())})
					.append_cstr(" to ")
					.append_kv({"new_name", content_provider_name(e->content_provider)});
			return reconcile_result(true, QARN_FFL,
						"ReconcileState19: unable to queue upcoming track due to the content provider "
						"changed.");
		}
		if (yield_to_cached(future, pos))
			e = future.get(pos);
		if (ret_t q = engine_->queue_entry(*e, pos)) {
			e->set_flags(timeline_flag::FailNotifyQueue);
			const std::string id = e->track_id.c_str();
			QARN_LOG_FAILURE(ret_chain(q, QARN_RET(FAIL_IS_NOT_PLAYABLE, "Unable to queue track queue_pos: %d '%s'",
							  pos, id.c_str())),
				     LOG_CORVO, log_severity::ERROR);
			// The timeline's own entries stay where the engine knows them.
			if (&future != &entries && future.remove_entry(*e))
				continue; // the future moved up: the same position again
			QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
				.append_cstr("Tried to erase entry '")
				.append_kv({"track_id", id})
				.append_cstr("', but it failed.");
			++rel;
			continue;
		}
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

std::optional<ret_t> qarn_playback::compare_queued(int32_t pos, int32_t rel, const qarn_timeline_entry &upcoming,
						   int32_t first_unconsumed, qarn_timeline_entries &entries)
{
	engine_metadata queued;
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
	if (first_unconsumed != -1)
		QARN_LOG_FAILURE(entries.set_last_play_pos(first_unconsumed), LOG_CORVO, log_severity::WARN);
	if (other_track)
		return reconcile_result(false, QARN_FFL,
					"ReconcileState22: Upcoming track changed from '%s' to '%s' at %d(relative_queue_pos: "
					"%d), clearing queue.",
					queued.track_id, upcoming.track_id.c_str(), pos, rel);
	return reconcile_result(false, QARN_FFL,
				"ReconcileState23: Upcoming track content_provider changed from %s to %s, clearing queue",
				content_provider_name(engine_->get_content_provider_id()),
				content_provider_name(upcoming.content_provider));
}

ret_t qarn_playback::end_of_upcoming(int32_t rel, int32_t first_unconsumed, qarn_timeline_entries &entries)
{
	if (rel >= get_number_of_tracks_loaded_in_engine())
		return reconcile_result(true, QARN_FFL, "ReconcileState18: no queue_entry in the future or with AFTER_PAUSE");
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("No upcoming track scheduled, but there is a track in queue. Clearing...");
	const char *cleared =
		"ReconcileState25: No upcoming track scheduled, but there is a track in queue. Clearing...";
	if (engine_->queue_clear())
		return reconcile_result(false, QARN_FFL, cleared);
	if (entries.set_last_play_pos(first_unconsumed)) {
		request_reinit("Engine and timeline out of sync", QARN_FFL);
		return reconcile_result(true, QARN_FFL, "ReconcileState24: Engine and timeline out of sync");
	}
	return reconcile_result(false, QARN_FFL, cleared);
}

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

} // namespace qarn
