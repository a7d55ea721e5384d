/*
 * Plans the tracks that follow the one playing. Discarded entries hold the cursor positions the
 * play contexts return to, so rewinding has to come before the future is emptied. Each step then
 * asks the queue, the channel's source and, if enabled, recent channels, writes the chosen entry
 * into the future and carries the next position and start time on in the session.
 * catch_up_with_timeline needs the end of the newly planned future, so it belongs after the last
 * step. That step's result also decides whether is_future_applicable accepts the plan.
 */
#include "qarn/timeline/schedule_builder.h"

#include "qarn/channel/channel_interface.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/collection/queue_source_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/string.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace qarn {

namespace {

// Only these flags count when is_future_applicable compares the first planned entry with the
// timeline; a difference in other flags leaves the future usable.
constexpr timeline_flag applicable_flags = timeline_flag::Stopped | skipped_flags;

// Quietly refuses the dynamic type check when a channel is no source.
qarn_schedulable_source_interface *source_of(qarn_channel_interface *channel)
{
	return dynamic_cast<qarn_schedulable_source_interface *>(channel);
}

uint32_t builder_timeline_hash(uint32_t seed, time_point_ns start, int32_t play_pos)
{
	// The bytes are laid out by shifts, lowest first, so the hash does not depend on the machine's
	// byte order: eight for the start time, then four for the position. Position 258 gives 2, 1,
	// 0, 0.
	uint8_t bytes[12];
	const auto start_bits = static_cast<uint64_t>(start);
	for (int i = 0; i < 8; ++i)
		bytes[i] = static_cast<uint8_t>(start_bits >> (8 * i));
	const auto pos_bits = static_cast<uint32_t>(play_pos);
	for (int i = 0; i < 4; ++i)
		bytes[8 + i] = static_cast<uint8_t>(pos_bits >> (8 * i));
	return fnv1a_32_bytes(seed, bytes, sizeof(bytes));
}

void copy_text(char *out, size_t size, const std::string &text)
{
	// Room for the terminator is taken off first, so size must be at least 1. With size 4,
	// "abcdef" is stored as "abc".
	const size_t n = std::min(text.size(), size - 1);
	std::copy_n(text.data(), n, out);
	out[n] = '\0';
}

} // namespace

time_point_ns qarn_schedule_builder::get_schedule_time(time_point_ns now, const qarn_timeline_entry &playing,
						       double track_pos)
{
	duration_ns duration = playing.duration;
	if (duration < 0) {
		QARN_LOG(LOG_SCHEDULER, log_severity::ERROR)
			.append_cstr("Invalid duration: ")
			.append_kv({"duration", static_cast<double>(duration) / 1e9});
		duration = 0;
	}
	// Written as a negated comparison so that NaN is caught along with negative positions.
	if (!(track_pos >= 0)) {
		QARN_LOG(LOG_SCHEDULER, log_severity::ERROR).append_cstr("Invalid track_pos: ").append_kv({"track_pos", track_pos});
		track_pos = 0;
	} else if (track_pos > static_cast<double>(duration) / 1e9 + 15) {
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_string(fmt::format("Invalid track_pos: {}/{}", track_pos, static_cast<double>(duration) / 1e9));
	}
	// Durations are in nanoseconds, track_pos in seconds. With 50 s played of a 200 s track the
	// result is now + 150 s. A position past the end is used as it is: 200 s in a 180 s track
	// gives now - 20 s.
	return now + duration - static_cast<duration_ns>(track_pos * 1e9);
}

qarn_play_context *qarn_schedule_builder::context_of(const qarn_timeline_entry &entry) const
{
	if (!m_.channels)
		return nullptr;
	qarn_schedulable_source_interface *source = nullptr;
	// A queued entry carries the channel it played in as its channel_id, so its origin decides
	// that the play queue is asked.
	if (entry.origin && std::holds_alternative<origin_manually_queued>(*entry.origin)) {
		source = m_.channels->get_queue_source();
	} else if (std::shared_ptr<qarn_channel_interface> channel = m_.channels->get_channel(entry.channel_id)) {
		source = source_of(channel.get());
	}
	return source ? source->get_play_context_for_rewind(entry.rewind_ctx) : nullptr;
}

void qarn_schedule_builder::catch_up_with_timeline(const qarn_scheduling_session &session)
{
	const qarn_timeline_entries &timeline = *m_.timeline;
	// The end position is exclusive, so this is the first position the new future does not cover,
	// or the run's start if that lies further on.
	const int32_t from = std::max(m_.future->get_last_play_pos(), session.start_pos);
	for (int32_t pos = from; pos < timeline.get_last_play_pos(); ++pos) {
		const qarn_timeline_entry *entry = timeline.get(pos);
		if (!entry || entry->rewind_ctx.position < 0)
			continue;
		qarn_play_context *context = context_of(*entry);
		// A context is only moved forwards here. At 4, with an entry picked at 6, it goes to 7; at
		// 7 or beyond it stays.
		if (!context || context->position > entry->rewind_ctx.position)
			continue;
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_string(fmt::format("Timeline pos {} '{}' plays beyond the new future: its play context "
						   "moves on from {} to {}",
						   pos, entry->track_id.view(), context->position,
						   entry->rewind_ctx.position + 1));
		context->position = entry->rewind_ctx.position + 1;
	}
}

ret_t qarn_schedule_builder::rewind_future(qarn_scheduling_session &session, int32_t play_pos,
					   play_mode_setting last_play_mode)
{
	qarn_timeline_entries &future = *m_.future;
	const qarn_timeline_entries &timeline = *m_.timeline;
	int negative = 0;
	int missing = 0;
	// Beyond the future's end the timeline may still hold entries an older
	// future gave it, which catch_up_with_timeline moved the contexts past:
	// this run plans them again, so they are discarded too, or it would pass
	// over them. Backwards, so each context ends where its earliest
	// discarded entry was picked.
	const int32_t future_end = future.get_last_play_pos();
	for (int32_t pos = std::max(future_end, timeline.get_last_play_pos()) - 1;
	     pos >= std::max(play_pos, future.get_first_play_pos()); --pos) {
		const qarn_timeline_entry *entry = pos < future_end ? future.get(pos) : timeline.get(pos);
		if (!entry) {
			QARN_LOG(LOG_CORVO, log_severity::ERROR).append_string(fmt::format("Entry {} not found in timeline!", pos));
			continue;
		}
		qarn_play_context *context = context_of(*entry);
		if (!context) {
			++missing;
			continue;
		}
		// A negative position cannot be returned to, so the context starts over from 0. The loop
		// goes on, and an earlier entry of the same context with a valid position still overrides
		// this.
		if (entry->rewind_ctx.position < 0) {
			++negative;
			if (negative <= 3) {
				QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
					.append_cstr("play_ctx->slot_pos negative in slot at ")
					.append_kv({"position", pos})
					.append_cstr(". Clamping to 0");
			} else if (negative == 4) {
				QARN_LOG(LOG_SCHEDULER, log_severity::INFO).append_cstr("more....");
			}
			context->reinit_with(0, ONDEMAND_NONE);
			continue;
		}
		// Entries picked at 3, 4 and 5 are visited as 5, 4, 3, so the context ends at 3.
		context->position = entry->rewind_ctx.position;
		// The entry's on-demand state is restored only while the play mode is unchanged; after a
		// change of mode it is dropped.
		context->ondemand = session.play_mode == last_play_mode ? entry->ondemand : ONDEMAND_NONE;
	}
	if (negative > 0 || missing > 0) {
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_string(fmt::format("(total : {} negative slot, {} missing slot)", negative, missing));
	}
	num_rewinds_ += 1;
	return {};
}

ret_t qarn_schedule_builder::prime_future(int32_t future_length)
{
	qarn_timeline_entries &timeline = *m_.timeline;
	qarn_timeline_entries &future = *m_.future;
	const int32_t unconsumed = timeline.get_first_unconsumed_play_pos();
	// The current entry is the one before the first unconsumed position. If that position is 8, c
	// is 7 and one entry is copied; if the timeline itself begins at 8, c is 8 and the copy loop
	// does not run.
	const int32_t c = std::max(unconsumed - 1, timeline.get_first_play_pos());
	QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
		.append_string(fmt::format("Will start future from position: {} keeping {} old entires", c, 1));
	// One slot more than future_length is needed for the reference entry, so a length of 5 takes 6
	// slots. A future starting beyond c is reset before its start is set to the earlier position.
	if (future.get_first_play_pos() > c)
		future.reset(future_length + 1);
	// A changed future_length takes effect with this run.
	future.resize_if_needed(std::max(future_length, 0) + 1);
	future.set_first_play_pos(c);
	future.clear();
	for (int32_t pos = future.get_first_play_pos(); pos < unconsumed; ++pos) {
		const qarn_timeline_entry *entry = timeline.get(pos);
		if (!entry)
			continue;
		if (!future.get(pos)) {
			if (ret_t ret = future.add_entry(*entry, pos)) {
				log_ret(ret, LOG_CORVO, log_severity::ERROR, QARN_FFL);
				return {};
			}
		}
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_string(fmt::format(
				"Will copy pos {} from timeline to future as a reference for applicable with flags:{}, "
				"and src_flags:{}",
				pos, timeline_flags_to_string(future.get(pos)->flags), timeline_flags_to_string(entry->flags)));
	}
	return {};
}

std::pair<track_search_result, ret_t> qarn_schedule_builder::schedule_track(qarn_scheduling_session &session,
									    qarn_schedulable_source_interface &source)
{
	qarn_timeline_entries &future = *m_.future;
	const int32_t pos = session.play_pos;
	QARN_LOG(LOG_SCHEDULER, log_severity::INFO).append_cstr("schedule_track for pos: ").append_kv({"position", pos});

	qarn_timeline_entry entry(radio_entry);
	const qarn_track_choice choice = source.calculate_track_to_play_at(session, session.schedule_time, pos,
									   session.play_mode, session.now, entry);
	if (choice.result)
		return {track_search_result::NO_TRACK_FOUND, choice.result};
	if (choice.found == qarn_track_choice::NOT_FOUND)
		return {track_search_result::NO_TRACK_FOUND, {}};

	if (entry.track_id.view().empty())
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("next_entry should not be empty");
	qarn_track *track = nullptr;
	if (m_.track_db) {
		if (ret_t ret = m_.track_db->get(entry.track_id, &track))
			return {track_search_result::NO_TRACK_FOUND, ret};
	}
	const bool is_new = !future.get(pos);
	if (is_new) {
		if (ret_t ret = future.add_entry(entry, pos))
			return {track_search_result::NO_TRACK_FOUND, ret};
		if (changes_counter)
			changes_counter->Increment();
	}
	qarn_timeline_entry *slot = future.get(pos);
	if (!slot)
		return {track_search_result::NO_TRACK_FOUND,
			QARN_RET(FAIL_BAD_INDEX, "ERROR: Invalid play_pos into timeline: %d", pos)};
	// 0 means the source set no start, so the planned time fills in; the hash and the next start
	// below need the final value.
	if (entry.playback_start == 0)
		entry.playback_start = session.schedule_time;
	QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
		.append_string(fmt::format("{} track pos:{} to: {} collection_index:{} collection_hash:{} slot_hash:{}",
					   is_new ? "New" : "Updated", pos, entry.track_id.view(), entry.collection_index,
					   entry.rewind_ctx.collection_hash, entry.rewind_ctx.slot_hash));
	if (!is_new && slot->flags != entry.flags) {
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_string(fmt::format("Timeline flags changed from '{}' to '{}' at {}",
						   timeline_flags_to_string(slot->flags),
						   timeline_flags_to_string(entry.flags), pos));
	}

	const track_search_result found = choice.found == qarn_track_choice::FOUND_IN_FALLBACK_SLOT
						  ? track_search_result::FALLBACK_SLOT
						  : track_search_result::FOUND_TRACK;
	entry.timeline_hash = builder_timeline_hash(entry.timeline_hash, entry.playback_start, pos);
	entry.bitrate = static_cast<bitrate_t>(session.bitrate);
	entry.content_provider = content_provider;
	entry.scheduler_result = static_cast<int32_t>(found);
	entry.player_version = player_version;

	// Playback overlaps every two tracks by the crossfade, at most the
	// whole track: the next start never comes before this one's, and the
	// planned times keep pace with the played ones over a long future.
	const duration_ns duration = std::max<duration_ns>(entry.duration, 0);
	// Widened to 64 bits before the multiplication, since 3 s in nanoseconds already exceeds a
	// 32-bit int. With a 12 s crossfade a 200 s track puts the next start 188 s later; a 5 s track
	// puts it at this one's start.
	const duration_ns overlap = std::min<duration_ns>(int64_t{std::max(session.crossfade_secs, 0)} * 1000000000, duration);
	session.schedule_time = entry.playback_start + duration - overlap;
	// Moves only once a track is placed, so callers find the new entry at session.play_pos - 1 and
	// read an unchanged position as nothing placed.
	session.play_pos = pos + 1;

	// Works on the local copy, so the slot gets the marks together with the other fields in one
	// assignment.
	if (decorator)
		decorator->decorate_entry(entry);
	*slot = entry;
	session.last_rewind_ctx = entry.rewind_ctx;
	session.previous_slot_known = true;
	session.shuffle_cache.add(pos, entry);
	return {found, {}};
}

void qarn_schedule_builder::schedule_next_track(qarn_scheduling_session &session, qarn_channel_interface &channel,
						int32_t future_length)
{
	const int32_t p0 = session.play_pos;
	session.tried_collections.clear();
	qarn_schedulable_source_interface *main = source_of(&channel);
	qarn_queue_source_interface *queue = m_.channels ? m_.channels->get_queue_source() : nullptr;

	std::pair<track_search_result, ret_t> step{track_search_result::NO_TRACK_FOUND, {}};
	// Queued tracks go first unless the channel's source reports something on demand. When the
	// channel is no source, the queue is not asked either.
	if (main && !main->has_ondemand() && queue && queue->get_num_queued_tracks() >= 1) {
		step = schedule_track(session, *queue);
		if (step.first == track_search_result::FOUND_TRACK) {
			// The entry is labelled with the channel it plays in. Its origin is left alone, which
			// is how context_of finds the queue again when the entry is rewound.
			if (qarn_timeline_entry *queued = m_.future->get(session.play_pos - 1)) {
				copy_text(queued->channel_id, sizeof(queued->channel_id), channel.get_id());
				copy_text(queued->channel_name, sizeof(queued->channel_name), channel.get_name());
				queued->channel_type = channel.get_type();
			}
		} else {
			log_ret(step.second, LOG_SCHEDULER, log_severity::INFO, QARN_FFL);
		}
		// On-demand state lasts for one attempt, successful or not.
		queue->clear_ondemand();
	}
	if (step.first == track_search_result::NO_TRACK_FOUND && main) {
		step = schedule_track(session, *main);
		main->clear_ondemand();
	}
	const bool found_main = step.first != track_search_result::NO_TRACK_FOUND;
	QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
		.append_string(fmt::format("do_schedule_next_track  MAIN schedule track from channel:{} and {}",
					   channel.get_name(),
					   found_main ? "found track" : "found no track and will try fallback"));

	// A forced fallback adds to a step that placed a track already, but
	// only while the future has room: a full window would push out its
	// first entry, the reference of is_future_applicable.
	const bool room = session.play_pos < session.start_pos + future_length;
	if (session.enable_fallback_channel && (!found_main || (session.test_force_fallback_channel && room)) &&
	    m_.channels) {
		for (const std::string &id : m_.channels->get_recent_channel_ids()) {
			std::shared_ptr<qarn_channel_interface> recent = m_.channels->get_channel(id);
			qarn_schedulable_source_interface *source = recent ? source_of(recent.get()) : nullptr;
			if (!source)
				continue;
			session.tried_collections.clear();
			std::pair<track_search_result, ret_t> fallback = schedule_track(session, *source);
			const bool found = fallback.first != track_search_result::NO_TRACK_FOUND;
			QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
				.append_string(fmt::format("do_schedule_next_track FALLBACK schedule from recent channel:{} and {}",
							   recent->get_name(), found ? "found track" : "found no track"));
			step = std::move(fallback);
			if (!step.second && found) {
				step.first = track_search_result::FALLBACK_CHANNEL;
				// schedule_track stored its own result in the slot, so the entry is changed to
				// match the step.
				if (qarn_timeline_entry *placed = m_.future->get(session.play_pos - 1))
					placed->scheduler_result = static_cast<int32_t>(track_search_result::FALLBACK_CHANNEL);
				break;
			}
			if (step.second)
				step.first = track_search_result::NO_TRACK_FOUND;
		}
	}

	// Kept for is_future_applicable and the getters. The session also ends when the position did
	// not move from p0, so a loop that runs until done cannot spin on a step that placed nothing.
	last_search_result_ = step.first;
	last_result_ = step.second;
	// A forced fallback may place two entries in one step: the run still
	// ends once the future is long enough.
	if (step.second || step.first == track_search_result::NO_TRACK_FOUND || session.play_pos == p0 ||
	    session.play_pos >= session.start_pos + future_length)
		session.done = true;
}

// Before the first step last_result_ holds FAIL_NOT_READY, so the future is refused.
bool qarn_schedule_builder::is_future_applicable(int32_t play_pos) const
{
	// A step that found nothing leaves what it planned before usable.
	if (last_result_ && last_result_->get_code() != FAIL_NO_TRACK_FOUND &&
	    last_result_->get_code() != FAIL_NO_OFFLINE_TRACK_FOUND)
		return false;
	const qarn_timeline_entries &future = *m_.future;
	const qarn_timeline_entries &timeline = *m_.timeline;
	// With a future starting at 7 and play_pos 10, positions 7, 8 and 9 must hold the same tracks
	// in both, and a missing entry counts as a mismatch. If play_pos is not past the start,
	// nothing is compared and the answer is true.
	for (int32_t pos = future.get_first_play_pos(); pos < play_pos; ++pos) {
		const qarn_timeline_entry *planned = future.get(pos);
		const qarn_timeline_entry *actual = timeline.get(pos);
		if (!planned || !actual || planned->track_id.get_hash() != actual->track_id.get_hash())
			return false;
		if (pos == future.get_first_play_pos() &&
		    (planned->flags & applicable_flags) != (actual->flags & applicable_flags))
			return false;
	}
	return true;
}

} // namespace qarn
