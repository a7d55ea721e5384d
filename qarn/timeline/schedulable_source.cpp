/*
 * Turns a play position in one collection into a filled timeline entry, and finds the next track
 * of a collection to download. For playback the effective order is settled first,
 * get_index_at_position asks the shuffle or the linear selector for an index, and the track behind
 * it is looked up before the entry is written. The pick moves the cursor in the source's play
 * context, so the old position is kept in the entry for rewinding. For prefetching the context is
 * only read, and candidates come in list order or in a seeded permutation.
 */
#include "qarn/timeline/schedulable_source.h"

#include "qarn/app.h"
#include "qarn/collection/schedulable_collection_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/effective_play_order.h"
#include "qarn/timeline/linear.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/shuffle.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track_db/prefetch_entry.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/random.h"
#include "util/panic.h"
#include "util/string.h"

#include <fmt/format.h>

#include <limits>
#include <numeric>
#include <utility>

namespace qarn {

namespace {

// Unbiased multiply-and-reject from one 32-bit draw per try.
uint32_t uniform_below(mt_state *random, uint32_t r)
{
	// The high half of the 64-bit product is the result, in 0..r-1. With r = 6 a draw of
	// 0xC0000000 gives 4.5 * 2^32 and returns 4.
	uint64_t m = static_cast<uint64_t>(mt_next_u32(random)) * r;
	// Low halves under 2^32 mod r are the surplus that would favour some results, so they are
	// drawn again. That remainder is below r, which lets most draws skip the division. For r = 6
	// it is 4, and low halves 0 to 3 are rejected.
	if (static_cast<uint32_t>(m) < r) {
		const uint32_t t = (0u - r) % r;
		while (static_cast<uint32_t>(m) < t)
			m = static_cast<uint64_t>(mt_next_u32(random)) * r;
	}
	return static_cast<uint32_t>(m >> 32);
}

void fill_source_fields(const qarn_schedulable_source &source, const std::string &collection_id,
			qarn_timeline_entry &entry)
{
	qarn_strlcpy(entry.channel_name, source.get_name().c_str(), sizeof(entry.channel_name));
	qarn_cpy_real(entry.channel_id, source.get_id(), sizeof(entry.channel_id), QARN_FFL);
	switch (source.source_type) {
	case qarn_source_type::schedule:
		entry.channel_type = qarn_channel_type::SCHEDULE;
		entry.origin = origin_schedule{source.get_id(), collection_id};
		break;
	case qarn_source_type::collection:
		entry.channel_type = qarn_channel_type::COLLECTION;
		entry.origin = origin_playlist{source.get_id()};
		break;
	case qarn_source_type::queue:
		// The channel type stays as set_track left it: the scheduler
		// writes the channel the queue played in.
		entry.origin = origin_manually_queued{};
		break;
	default:
		entry.channel_type = qarn_channel_type::NONE;
		break;
	}
}

} // namespace

qarn_schedulable_source::qarn_schedulable_source(const schedulable_source_peers &peers, qarn_source_type type)
	: app(peers.app), track_db(peers.track_db), scheduler(peers.scheduler), source_type(type)
{
}

// Replaces the three module pointers together; source_type stays as constructed.
void qarn_schedulable_source::take_peers(const schedulable_source_peers &peers) noexcept
{
	app = peers.app;
	track_db = peers.track_db;
	scheduler = peers.scheduler;
}

std::vector<int32_t> seeded_permutation(int32_t n, uint32_t seed)
{
	std::vector<int32_t> list(static_cast<size_t>(std::max(n, 0)));
	std::iota(list.begin(), list.end(), 0);
	if (n < 2)
		return list;
	mt_state_ptr random(mt_create());
	mt_seed(random.get(), seed);
	const auto un = static_cast<uint32_t>(n);
	// Tells whether n * n fits in 32 bits without computing it. For n = 65535 the quotient is
	// 65537 and the paired loop runs; for 65536 it is 65535 and the loop with one draw per element
	// takes over. Moving this border would change the order a seed gives for the lengths affected.
	if (std::numeric_limits<uint32_t>::max() / un >= un) {
		size_t i = 1;
		// Element 0 needs no swap, so an even n leaves an odd number of elements to place. One is
		// placed alone, by the top bit of a draw, and the loop below then finds only full pairs.
		if (un % 2 == 0) {
			std::swap(list[1], list[mt_next_u32(random.get()) >> 31]);
			i = 2;
		}
		for (; i < list.size(); i += 2) {
			const auto b1 = static_cast<uint32_t>(i + 2);
			// One value below (i + 1) * (i + 2) holds both positions: the quotient is at most i,
			// the remainder at most i + 1. With i = 2 the range is 12, and u = 7 swaps element 2
			// with element 1 and element 3 with itself.
			const uint32_t u = uniform_below(random.get(), static_cast<uint32_t>(i + 1) * b1);
			std::swap(list[i], list[u / b1]);
			std::swap(list[i + 1], list[u % b1]);
		}
		return list;
	}
	for (size_t i = 1; i < list.size(); ++i)
		std::swap(list[i], list[uniform_below(random.get(), static_cast<uint32_t>(i + 1))]);
	return list;
}

ret_t get_index_at_position(qarn_scheduling_session &session, const qarn_schedulable_collection_interface &collection,
			    int32_t play_pos, qarn_play_context &play_context, play_order_t order,
			    time_point_ns start_time, qarn_shuffle_score *score, int32_t *index)
{
	*index = -1;
	switch (order) {
	case play_order_t::shuffled:
		return qarn_shuffle_collection_one(session.shuffle_settings, session, collection, play_context, play_pos,
						   start_time, score, index);
	case play_order_t::linear:
		*score = {};
		return qarn_linear_collection_one(session.linear, session.offline, collection, play_context, index);
	case play_order_t::smart_shuffle:
		QARN_PANIC("Smart shuffle should have been converted to shuffle earlier");
	case play_order_t::unknown:
		QARN_PANIC("Unknown play order");
	}
	// 1 and values outside the table have no selector.
	return {};
}

qarn_track_choice calculate_track_to_play_from_collection_at(const qarn_schedulable_source &source,
							     const qarn_collection_pick_context &context,
							     qarn_scheduling_session &session, time_point_ns start_time,
							     int32_t play_pos, play_mode_setting mode,
							     qarn_timeline_entry &entry)
{
	const qarn_schedulable_collection_interface &collection = *context.collection;
	play_order_t order = get_effective_play_order(source.source_type, context.play_context, collection, mode);
	if (order == play_order_t::unknown)
		return {qarn_track_choice::NOT_FOUND, QARN_RET(FAIL_COLLECTION_NOT_LOADED, "play order unknown")};
	// Folded here because get_index_at_position panics on smart_shuffle; the entry's play_order
	// therefore reads shuffled as well.
	if (order == play_order_t::smart_shuffle)
		order = play_order_t::shuffled;
	if (!collection.is_ready())
		return {qarn_track_choice::NOT_FOUND,
			QARN_RET(FAIL_COLLECTION_NOT_LOADED, "collection '%s' is not yet loaded", collection.get_id())};
	if (context.play_context == nullptr)
		QARN_PANIC("Got here without play context");
	qarn_play_context &play_context = *context.play_context;
	// Read before the pick moves the cursor. If the context stands at 5, the entry records 5, and
	// a rewind that discards the entry puts the context back there.
	const int32_t position_before = play_context.position;

	qarn_shuffle_score score;
	int32_t index = -1;
	const collection_entry *picked = nullptr;
	// A ret_t tests true when it holds a failure, so the collection is asked for the entry only
	// after a successful pick.
	ret_t ret = get_index_at_position(session, collection, play_pos, play_context, order, start_time, &score, &index);
	if (!ret)
		ret = collection.get_track_entry(index, &picked);
	if (ret) {
		QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
			.append_cstr("Unable to get a track with ret:")
			.append_string(ret_to_string(ret));
		return {qarn_track_choice::NOT_FOUND, std::move(ret)};
	}
	qarn_track *track = nullptr;
	if (source.track_db == nullptr)
		return {qarn_track_choice::NOT_FOUND, qarn_make_ret(FAIL_UNINITIALIZED, QARN_FFL)};
	if (ret_t found = source.track_db->get(picked->track_id, &track))
		return {qarn_track_choice::NOT_FOUND, std::move(found)};
	if (track == nullptr)
		return {qarn_track_choice::NOT_FOUND, qarn_make_ret(FAIL_UNINITIALIZED, QARN_FFL)};
	qarn_track_full full;
	if (ret_t loaded = source.track_db->load_track_full(track, full))
		return {qarn_track_choice::NOT_FOUND, std::move(loaded)};

	// The caller's flags are read before set_track and put back after it, so they do not depend on
	// what set_track does to them.
	const timeline_flag kept = entry.get_flags();
	entry.set_track(*track, entry.content_provider, entry.bitrate);
	entry.set_flags(kept);
	qarn_cpy_real(entry.collection_id, collection.get_id(), sizeof(entry.collection_id), QARN_FFL);
	entry.collection_id_hash = collection.get_id_hash();
	entry.play_order = static_cast<int32_t>(order);
	entry.ondemand = play_context.ondemand;
	if (picked->immediate || play_context.is_play_from())
		entry.set_flags(timeline_flag::Immediate);
	// Has to follow set_track, because the queue case relies on the channel type it left.
	fill_source_fields(source, collection.get_id(), entry);
	entry.rewind_ctx = {context.collection_hash, context.slot_hash, context.change_id, position_before};
	entry.collection_index = index;
	entry.score = score;
	entry.playback_start = start_time;
	return {qarn_track_choice::FOUND, {}};
}

ret_t get_track_to_prefetch_from_collection(const qarn_schedulable_source &source, const std::string &playing_track_id,
					    const qarn_schedulable_collection_interface &collection,
					    const qarn_play_context &play_context, qarn_prefetch_entry *entry,
					    int32_t *status, play_mode_setting mode, time_point_ns now)
{
	const int32_t n = collection.get_num_tracks();
	const play_order_t order = get_effective_play_order(source.source_type, &play_context, collection, mode);
	QARN_LOG(LOG_PREFETCH, log_severity::INFO)
		.append_string(fmt::format("get_track_to_prefetch_from_collection collection: '{}' tracks: {} seed: {}",
					   collection.get_id(), n, play_context.rand_seed));
	std::vector<int32_t> candidates;
	// The permutation depends only on the track count and rand_seed, so repeated calls walk the
	// same order while neither changes. It is separate from the weighted shuffle that picks the
	// playing track.
	if (order == play_order_t::shuffled || order == play_order_t::smart_shuffle) {
		candidates = seeded_permutation(n, static_cast<uint32_t>(play_context.rand_seed));
	} else {
		candidates.resize(static_cast<size_t>(std::max(n, 0)));
		std::iota(candidates.begin(), candidates.end(), 0);
	}
	// An empty collection gets past this even without a database: it has no candidate to look up
	// and ends in FAIL_NO_TRACK_FOUND.
	if (source.track_db == nullptr && n > 0)
		return qarn_make_ret(FAIL_UNINITIALIZED, QARN_FFL);

	const qarn_track_id playing(playing_track_id);
	for (const int32_t index : candidates) {
		const collection_entry *candidate = nullptr;
		// A lookup error ends the whole search, whereas a candidate that merely fails a check is
		// passed over.
		if (ret_t ret = collection.get_track_entry(index, &candidate))
			return ret;
		const std::string id(candidate->track_id.view());
		if (candidate->track_id == playing) {
			QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
				.append_string(fmt::format("Track #{} '{}' is currently playing, skipping", index, id));
			raise_prefetch_status(status, PREFETCH_STATUS_CURRENTLY_PLAYING);
			continue;
		}
		qarn_track *track = nullptr;
		if (ret_t ret = source.track_db->get(candidate->track_id, &track))
			return ret;
		if (track == nullptr)
			return qarn_make_ret(FAIL_UNINITIALIZED, QARN_FFL);
		const playability verdict = source.track_db->get_playability(*track);
		if (verdict != playability::PLAYABLE) {
			QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
				.append_cstr("Track #")
				.append_kv({"position", index})
				.append_cstr(" '")
				.append_string(id)
				.append_cstr("' is not playable (")
				.append_kv({"playability_status", playability_names().name_of(verdict).c_str()});
			raise_prefetch_status(status, PREFETCH_STATUS_NO_MORE_ENTRIES);
			continue;
		}
		if (track->is_cached()) {
			QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
				.append_string(fmt::format("Track #{} '{}' already offline", index, id));
			raise_prefetch_status(status, PREFETCH_STATUS_NO_MORE_ENTRIES);
			continue;
		}
		if (track->was_prefetched_recently(now)) {
			QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
				.append_string(fmt::format("Track #{} '{}' prefetched recently", index, id));
			raise_prefetch_status(status, PREFETCH_STATUS_PREFETCHED_RECENTLY);
			continue;
		}
		QARN_LOG(LOG_PREFETCH, log_severity::INFO)
			.append_cstr(" index: ")
			.append_kv({"position", index})
			.append_cstr(" - prefetching '")
			.append_kv({"track_id", id})
			.append_cstr("' from '")
			.append_kv({"collection_id", collection.get_id()})
			.append_cstr("'!");
		qarn_track_full full;
		// Loaded before entry is written, so a failure here leaves the entry as the caller passed
		// it.
		if (ret_t ret = source.track_db->load_track_full(track, full))
			return ret;
		raise_prefetch_status(status, PREFETCH_STATUS_PREPARED);
		entry->track_id = candidate->track_id;
		entry->time = now;
		entry->timeline.reset();
		return {};
	}
	// Reached when every candidate was passed over, and at once for an empty collection.
	raise_prefetch_status(status, PREFETCH_STATUS_NO_MORE_ENTRIES);
	return qarn_make_ret(FAIL_NO_TRACK_FOUND, QARN_FFL);
}

} // namespace qarn
