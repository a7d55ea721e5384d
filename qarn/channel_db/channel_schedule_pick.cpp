// Which track a schedule channel plays at a time, and which it downloads
// next. Playing takes the first open slot with something to play and, within
// it, moves on to the next collection after the one the previous entry came
// from; other slots serve as fallback when enabled. Downloading walks every
// slot of the week in turn and caps each collection's cached audio by the
// airtime the schedule gives it.

#include "qarn/channel_db/channel_schedule.h"
#include "qarn/collection_db/collection_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/track_db/prefetch_entry.h"
#include "util/clock.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace qarn {

// The failure code matters to calculate_track_to_play_at: FAIL_NO_ACTIVE_SLOT makes it look for a
// later window, any other failure ends the pick. On failure *out is null; on success it points
// into slots, which keeps ownership, so it must not be held across a change of the slots. play_pos
// is only logged.
ret_t qarn_channel_schedule::choose_active_slot_to_play(int32_t play_pos, time_point_ns at, qarn_slot **out)
{
	QARN_ASSERT_APPLICATION_THREAD();
	*out = nullptr;
	if (slots.empty())
		return QARN_RET(FAIL_BAD_SCHEDULE, "Schedule has no slots.");
	// Where windows overlap, the lower index wins: with slots 0 and 2 both active, slot 0 is
	// returned.
	for (auto &slot : slots) {
		if (slot->is_active_at(at)) {
			*out = slot.get();
			return {};
		}
	}
	QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
		.append_string("Did not find an active slot, pos: " + std::to_string(play_pos) +
			       " time: " + std::to_string(at / NS_PER_SEC) + "'" + format_time_in_zone(zone(), at) + "'");
	for (auto &slot : slots)
		QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
			.append_string("Slot with RRULE: '" + slot->get_rrule().to_string() +
				       "' contains_time: " + (slot->window_contains(at) ? "1" : "0") +
				       " slot_channel_state: " + channel_state_name(slot->get_channel_state()));
	return QARN_RET(FAIL_NO_ACTIVE_SLOT, "0/%d active slots right now", static_cast<int>(slots.size()));
}

qarn_track_choice qarn_channel_schedule::calculate_track_to_play_at(qarn_scheduling_session &session,
								     time_point_ns start_time, int32_t play_pos,
								     play_mode_setting mode, int64_t,
								     qarn_timeline_entry &entry)
{
	QARN_ASSERT_APPLICATION_THREAD();
	qarn_slot *slot = nullptr;
	ret_t result = choose_active_slot_to_play(play_pos, start_time, &slot);
	if (slot == nullptr) {
		// Waiting helps only when slots exist but none is active; an empty schedule has no later
		// window to wait for.
		if (ret_code(result) != FAIL_NO_ACTIVE_SLOT)
			return {qarn_track_choice::NOT_FOUND, result};
		channel_start_end next;
		// A start still at 0 afterwards is read as no further window, and the chained result then
		// carries both failures.
		result = ret_chain(result, get_next_start_end_time(start_time, &next));
		if (next.start == 0)
			return {qarn_track_choice::NOT_FOUND, result};
		// This time was just found to have no active slot, so choosing again at the same time
		// would give the same answer; the pick ends with an error instead.
		if (next.start == start_time)
			return {qarn_track_choice::NOT_FOUND,
				ret_chain(result, QARN_RET(FAIL_SCHEDULER_STUCK,
							   "get_next_start_end_time did not increment time '%s' at %i",
							   format_time_in_zone(zone(), start_time), play_pos))};
		// Nothing plays now: the entry waits for the next window.
		start_time = next.start;
		// Set ahead of the second choice, so the flag stays on the entry even if that choice finds
		// no slot and NOT_FOUND is returned.
		entry.set_flags(timeline_flag::AfterPause);
		result = choose_active_slot_to_play(play_pos, start_time, &slot);
		if (slot == nullptr)
			return {qarn_track_choice::NOT_FOUND, result};
	}
	qarn_track_choice choice =
		calculate_track_to_play_from_slot(mode, *slot, session, start_time, play_pos, entry);
	// Normally the fallback runs only when the open slot gave nothing and enable_fallback_slot is
	// set. With test_force_fallback_slot the open slot's choice is dropped even if it found a
	// track.
	if (!session.test_force_fallback_slot &&
	    (choice.found != qarn_track_choice::NOT_FOUND || !session.enable_fallback_slot))
		return choice;

	// Seeded with the slot already asked, so the loop passes over it and over any slot with an
	// equal hash.
	std::set<uint32_t> tried{slot->get_hash(id)};
	qarn_track_choice fallback;
	const auto n = static_cast<uint32_t>(slots.size());
	for (uint32_t i = 0; i < n; ++i) {
		// The previous entry's collection hash only sets where the walk begins: with 3 slots and
		// hash 7 the order is 1, 2, 0. The modulo is never by zero, since a slot was chosen above.
		qarn_slot &other = *slots[(session.last_rewind_ctx.collection_hash + i) % n];
		if (!tried.insert(other.get_hash(id)).second)
			continue;
		qarn_track_choice c = calculate_track_to_play_from_slot(mode, other, session, start_time, play_pos, entry);
		fallback.result = c.result;
		if (c.found != qarn_track_choice::NOT_FOUND) {
			fallback.found = qarn_track_choice::FOUND_IN_FALLBACK_SLOT;
			break;
		}
	}
	return fallback;
}

qarn_track_choice qarn_channel_schedule::calculate_track_to_play_from_slot(play_mode_setting mode, qarn_slot &slot,
									   qarn_scheduling_session &session,
									   time_point_ns start_time,
									   int32_t play_pos,
									   qarn_timeline_entry &entry)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// The collections are taken one at a time, in the order of the slot
	// from the one after the previous entry's, up to the first that gives a
	// track: each entry costs what it looks at, not the slot's size.
	const int32_t n = slot.num_collections();
	const uint32_t slot_hash = slot.get_hash(id);
	// A linear collection starts from its top in every new slot.
	if (session.previous_slot_known && session.last_rewind_ctx.slot_hash != slot_hash) {
		// This rewinds every usable linear collection of the slot, not just the one about to play.
		// When the previous slot is not known the block is skipped and the stored positions stand.
		for (const qarn_collection_pick_context &pick : slot.get_usable_collections(id)) {
			if (pick.collection->get_play_order() != play_order_t::linear || pick.play_context == nullptr)
				continue;
			QARN_LOG(LOG_SCHEDULER, log_severity::NOTICE)
				.append_string("found linear collection:" + pick.collection->get_id() +
					       " in a new slot:" + slot.get_id());
			pick.play_context->reinit_with(0, ONDEMAND_NONE);
		}
	}

	// Successive entries move on to the collection after the previous one,
	// when that one can still play.
	int32_t start = 0;
	// A hash that is not found in this slot, or whose collections are all unusable, leaves the
	// start at 0.
	for (int32_t previous : slot.find_collection_hash(id, session.last_rewind_ctx.collection_hash)) {
		if (slot.get_usable_collection(previous)) {
			start = previous + 1;
			break;
		}
	}

	qarn_track_choice choice;
	bool any_usable = false;
	for (int32_t k = 0; k < n; ++k) {
		// The walk wraps round: with 4 collections and the previous one at index 1, the order is
		// 2, 3, 0, 1. The previous collection thus comes last but can still repeat when no other
		// gives a track.
		const int32_t index = (start + k) % n;
		std::shared_ptr<qarn_collection> collection = slot.get_usable_collection(index);
		if (!collection)
			continue;
		// Set before the skips below, so the "No applicable collection" failure is kept for a slot
		// where no index gave a usable collection, an empty slot included.
		any_usable = true;
		const qarn_collection_pick_context pick = slot.make_pick(id, index, std::move(collection));
		const uint32_t h = pick.collection->get_id_hash();
		// tried_collections lives in the session and is keyed by the collection's own id hash, so
		// a shuffled collection that failed in the open slot is not asked again through a fallback
		// slot. Other play orders may be asked again.
		if (pick.collection->get_play_order() == play_order_t::shuffled && session.tried_collections.contains(h))
			continue;
		session.tried_collections.insert(h);
		if (pick.play_context == nullptr)
			continue;
		if (immediate_pending)
			pick.play_context->set_ondemand(ONDEMAND_PLAY_FROM_ANY);
		choice = calculate_track_to_play_from_collection_at(*this, pick, session, start_time, play_pos, mode,
								    entry);
		// Logged here because the next collection overwrites choice; only the last failure reaches
		// the caller.
		QARN_LOG_FAILURE(choice.result, LOG_CORVO, log_severity::INFO);
		if (choice.found != qarn_track_choice::NOT_FOUND) {
			// Cleared only once a track is found, so after a fruitless pass the request still
			// applies to the next call.
			immediate_pending = false;
			break;
		}
	}
	if (!any_usable)
		return {qarn_track_choice::NOT_FOUND, QARN_RET(FAIL, "No applicable collection to schedule at.")};
	return choice;
}

// Success is returned both when a track was picked and when the whole walk found none; the return
// value alone does not tell them apart, so look at the entry and the status. The rotating indexes
// persist between calls and advance on success too. With slots {A, B} and {C}, starting from zero
// and every pick succeeding, successive calls take A, C, B, C.
ret_t qarn_channel_schedule::get_track_to_prefetch(const std::string &playing_track_id, qarn_prefetch_entry *entry,
						   int32_t *status, play_mode_setting mode, time_point_ns now)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// Each collection's share of the week's airtime, in seconds.
	std::map<std::string, double> allotment;
	for (const auto &slot : slots) {
		if (slot->num_collections() == 0)
			continue;
		// A slot of 7200 seconds with 4 collections adds 1800 to each; a collection found in two
		// such slots gets 3600. Slots without collections are skipped above, which keeps this from
		// dividing by zero.
		const double share = static_cast<double>(slot->get_rrule().duration) / slot->num_collections();
		for (const std::string &c : slot->get_collection_ids())
			allotment[c] += share;
	}
	const auto n = static_cast<uint32_t>(slots.size());
	for (uint32_t k = 0; k < n; ++k) {
		const uint32_t index = prefetch_slot_index++ % n;
		qarn_slot &slot = *slots[index];
		const auto m = static_cast<uint32_t>(slot.num_collections());
		for (uint32_t j = 0; j < m; ++j) {
			const uint32_t ci = slot.prefetch_collection_index++ % m;
			QARN_LOG(LOG_PREFETCH, log_severity::INFO)
				.append_string(fmt::format("get_track_to_prefetch_from_slots trying slot: {} of {} "
							   "collection: {} of {}",
							   index, n, ci, m));
			std::shared_ptr<qarn_collection> c;
			if (!slot.try_get_collection(static_cast<int32_t>(ci), c)) {
				QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
					.append_string("Failed to get collection from slot '" + slot.get_id() + "' ");
				continue;
			}
			// A failed load is only logged; the header and tracks check that follows decides
			// whether the collection can be used.
			QARN_LOG_FAILURE(c->load_data(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
			if (!c->has_valid_header() || !c->is_tracks_loaded()) {
				QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
					.append_string("Slot '" + slot.get_id() + "' collection is not valid and loaded");
				continue;
			}
			if (c->get_num_available_for_prefetch(now) == 0) {
				QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
					.append_string("Slot '" + slot.get_id() + "' collection is fully offline");
				raise_prefetch_status(status, PREFETCH_STATUS_NO_MORE_ENTRIES);
				continue;
			}
			// The cached duration is compared before the pick, so the last track may overshoot:
			// with 1800 seconds allotted and 1790 cached, one more track is still fetched, and the
			// next visit stops. An id without an allotment counts as 0 seconds, which blocks it as
			// soon as anything is cached.
			const duration_ns offline = c->duration_offline();
			const auto found = allotment.find(c->get_id());
			const double seconds = found != allotment.end() ? found->second : 0.0;
			// Slots of the back end's lengths may add up past what
			// nanoseconds hold: such an allotment is never reached.
			if (seconds_to_ns(seconds).value_or(std::numeric_limits<duration_ns>::max()) < offline) {
				QARN_LOG(LOG_PREFETCH, log_severity::INFO)
					.append_string(fmt::format("Allotment reached {:.4f} seconds of {:f} collection: {}",
								   static_cast<double>(offline) / 1e9, seconds,
								   c->get_id()));
				raise_prefetch_status(status, PREFETCH_STATUS_ALLOTMENT_FILLED);
				continue;
			}
			QARN_LOG(LOG_PREFETCH, log_severity::INFO)
				.append_string(fmt::format("Picking track from slot: {} collection: {}", index, ci));
			qarn_play_context *ctx = slot.get_play_ctx(static_cast<int32_t>(ci));
			if (ctx == nullptr) {
				QARN_LOG(LOG_PREFETCH, log_severity::WARN)
					.append_string("Slot '" + slot.get_id() +
						       "' collection is does not have a valid play_context");
				continue;
			}
			ret_t r = get_track_to_prefetch_from_collection(*this, playing_track_id, *c, *ctx, entry, status,
									mode, now);
			// An empty ret_t means success, so this is the branch where a track was picked and the
			// walk ends.
			if (!r) {
				if (entry->track_id.view().empty())
					QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("non-empty entry expected.");
				return {};
			}
			// Finding no track is an ordinary outcome, logged apart from real errors; neither
			// stops the walk.
			if (ret_code(r) == FAIL_NO_TRACK_FOUND) {
				QARN_LOG(LOG_PREFETCH, log_severity::INFO).append_cstr("No track found.");
				continue;
			}
			QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
				.append_string("Slot '" + slot.get_id() + "' returned error '" +
					       std::string(ret_code_name(ret_code(r))) + "' '" + r->get_message() +
					       "' for get_track_to_prefetch_from_collection ");
		}
	}
	QARN_LOG(LOG_PREFETCH, log_severity::INFO).append_cstr("All slots and collections done");
	return {};
}

} // namespace qarn
