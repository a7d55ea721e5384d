// Playing a collection channel from a chosen track. The request names the
// track by its index in a snapshot of the collection the player may not hold
// yet, or may have replaced: the index is checked against the id, the id is
// searched for when they disagree, the request waits while the collection is
// still catching up, and otherwise the track is reported and the collection
// plays on without it.

#include "qarn/channel_db/channel_collection.h"
#include "qarn/channel_db/channel_peers.h"

#include "qarn/app.h"
#include "qarn/event_util.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/effective_play_order.h"
#include "util/thread_role.h"

namespace qarn {

namespace {

constexpr int32_t REASON_PLAY_FROM_TRACK_NOT_FOUND = 2;

// Whether the collection holds the id at the index; identity by the id text.
bool entry_matches(const qarn_collection_interface &collection, int32_t index, const std::string &track_id)
{
	// A failed look-up and a null entry both count as "no match", so the caller can go on to
	// search by id instead of failing.
	const collection_entry *entry = nullptr;
	if (collection.get_track_entry(index, &entry) || entry == nullptr)
		return false;
	return entry->track_id.view() == track_id;
}

// The index of the id in the collection, or -1.
int32_t find_index(const qarn_collection_interface &collection, const std::string &track_id)
{
	// The index is used only when an entry came back with it; callers test for j >= 0.
	const collection_entry *entry = nullptr;
	int32_t index = -1;
	if (collection.find_track(track_id, &entry, &index) || entry == nullptr)
		return -1;
	return index;
}

void log_general(log_severity severity, std::string text)
{
	QARN_LOG(LOG_CORVO, severity).append_string(std::move(text));
}

} // namespace

// A position of 0 or more, or a play-from type, starts a new pass there: apply(7,
// ONDEMAND_PLAY_FROM) reinitialises at 7. With apply(-1, ONDEMAND_PLAY_FROM_ANY) only the
// on-demand type changes and the current pass goes on. Either way the request is dropped, so the
// next schedule does not apply it again.
ret_t qarn_channel_collection::apply(int32_t position, int32_t ondemand)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (ondemand == ONDEMAND_PLAY_FROM || position >= 0)
		play_context.reinit_with(position, ondemand);
	else
		play_context.set_ondemand(ondemand);
	pending_request.reset();
	return {};
}

// Linear order passes position 0, which restarts the pass; other orders pass -1, which keeps the
// shuffle where it is. Without a session the mode counts as automatic.
ret_t qarn_channel_collection::apply_play_collection(qarn_collection_interface &collection)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const play_mode_setting mode = peers->session != nullptr ? peers->session->get_play_mode() : PLAY_MODE_AUTO;
	if (get_effective_play_order(qarn_source_type::collection, &play_context, collection, mode) ==
	    play_order_t::linear)
		return apply(0, ONDEMAND_PLAY_FROM_ANY);
	return apply(-1, ONDEMAND_PLAY_FROM_ANY);
}

// The failure is reported before the request is dropped, and playback still starts. Without an
// application nothing is reported.
ret_t qarn_channel_collection::fall_back(qarn_collection_interface &collection, const std::string &track_id)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (app != nullptr)
		fire_failed_track_event(track_id, *app, REASON_PLAY_FROM_TRACK_NOT_FOUND, ONDEMAND_PLAY_FROM, QARN_FFL);
	return apply_play_collection(collection);
}

// Each path either goes through apply, which consumes the request, or returns FAIL_NOT_READY
// before it, which leaves the request for the next prepare_schedule.
ret_t qarn_channel_collection::check_and_apply_play_from_track(qarn_collection_interface &collection)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (!pending_request)
		return {};
	// A copy, because apply resets pending_request while track_id below still refers into the
	// request.
	const qarn_playback_request request = *pending_request;
	// No track, or a negative index, means the collection itself was asked for. Asking for the
	// state also tries to load the collection, so the wait can end by itself.
	if (!request.track || request.track->track_index < 0) {
		if (get_channel_state_now(qarn_now()) == channel_state::collection_not_loaded)
			return QARN_RET(FAIL_NOT_READY,
					"collection has not loaded when on-demand play from current plax_ctx");
		return apply_play_collection(collection);
	}
	const int32_t k = request.track->track_index;
	const std::string &track_id = request.track->track_id;
	const std::string snapshot = request.snapshot.value_or("");
	const std::string current = collection.get_snapshot_id();
	const std::string title = collection.get_title();
	// Must come before the look-ups: with 100 tracks here and index 120 asked for, the track may
	// still be on its way, and searching now could report it as missing. Once the snapshot is
	// current there is nothing to wait for.
	if (!collection.has_current_snapshot() && k >= collection.get_num_tracks())
		return QARN_RET(FAIL_NOT_READY,
				"collection tracks are fetching and track at play_from_index is not available yet.");

	// Entered only by a request that names a different snapshot; one with an empty snapshot goes
	// to the index and id check further down.
	if (!snapshot.empty() && snapshot != current) {
		log_general(log_severity::NOTICE,
			    fmt::format("play from track's snapshot:{} does not match the current collection's "
					"snapshot:{} title:{}",
					snapshot, current, title));
		// Without an id the index cannot be checked, so it is taken as given.
		if (track_id.empty())
			return apply(k, ONDEMAND_PLAY_FROM);
		if (entry_matches(collection, k, track_id)) {
			log_general(log_severity::NOTICE,
				    fmt::format("play from track's snapshot mismatch but the track_id and track_index "
						"can be found and matched, will use track_index:{} for {}",
						k, title));
			return apply(k, ONDEMAND_PLAY_FROM);
		}
		// The track has moved: asked for at index 5 but found at 8, it plays from 8.
		if (const int32_t j = find_index(collection, track_id); j >= 0) {
			log_general(log_severity::NOTICE,
				    fmt::format("play from track's snapshot mismatch but find track_id with new "
						"index:{} instead of the given index:{}, will use track_index:{} for {}",
						j, k, j, title));
			return apply(j, ONDEMAND_PLAY_FROM);
		}
		// Waiting comes after both look-ups, so a track that is already here starts at once. With
		// a current snapshot, waiting would not bring the track back.
		if (!collection.has_current_snapshot())
			return QARN_RET(FAIL_NOT_READY, "play from track's snapshot mismatch and could not find the "
							"given track id, will wait collection snapshot in sync");
		log_general(log_severity::WARN,
			    fmt::format("play from track's snapshot mismatch:{} with current:{} and could not find "
					"track_id:{} with {} and will ignore the play_from_track for collection:{}",
					snapshot, current, track_id, k, title));
		return fall_back(collection, track_id);
	}

	// The snapshot matches or was not given. An empty id is accepted on the index alone.
	if (track_id.empty() || entry_matches(collection, k, track_id))
		return apply(k, ONDEMAND_PLAY_FROM);
	// Within one snapshot the id and index ought to agree, so a mismatch there is an error; with
	// no snapshot to compare it may just be an older index.
	log_general(snapshot == current ? log_severity::ERROR : log_severity::NOTICE,
		    fmt::format("Potential Critical Content Service Inconsistency: play from track's snapshot match "
				"but the track_id and track_index do not match use track_index:{} track_id:{} "
				"collection_title:{} collection_id:{} snapshot:{}",
				k, track_id, title, collection.get_id(), current));
	// The id wins over the index.
	if (const int32_t j = find_index(collection, track_id); j >= 0) {
		log_general(log_severity::NOTICE,
			    fmt::format("play from track's snapshot match with index and id mismatch but find track_id "
					"with new index:{} instead of the given index:{}, will use track_index:{} for {}",
					j, k, j, title));
		return apply(j, ONDEMAND_PLAY_FROM);
	}
	log_general(log_severity::WARN,
		    fmt::format("play from track's snapshot smatch:{} with current:{} and could not find track_id:{} "
				"with {} and will ignore the play_from_track for collection:{}",
				snapshot, current, track_id, k, title));
	// Unlike the mismatch branch above, this one does not wait for a newer snapshot.
	return fall_back(collection, track_id);
}

} // namespace qarn
