// The searches of a timeline window: consumed, current and upcoming entries,
// the entry playing at a time, and repeated tracks.

#include "qarn/log/log.h"
#include "qarn/timeline/timeline_entries.h"

#include <algorithm>

namespace qarn {
namespace {

// Entries the play-time searches pass over.
constexpr timeline_flag not_playable_flags = failed_flags | skipped_flags | timeline_flag::Stopped |
					     timeline_flag::Skip | timeline_flag::Quit | timeline_flag::SkipCrossfade;

// One bit of the mask is enough to rule an entry out, while an entry without flags is playable.
bool is_playable_entry(const qarn_timeline_entry &entry) noexcept
{
	return entry.has_no_flags(not_playable_flags);
}

} // namespace

qarn_timeline_entry *qarn_timeline_entries::get_last_consumed_entry()
{
	const int32_t pos = get_last_consumed_play_pos();
	return pos < 0 ? nullptr : get(pos);
}

int32_t qarn_timeline_entries::get_last_consumed_play_pos() const
{
	// The scan runs from the newest entry back, so entries without a consumed flag that lie before
	// a consumed one count as passed. With flags on 1001 and 1003 the result is 1003, whatever
	// 1002 carries.
	for (int32_t i = count_ - 1; i >= 0; --i)
		if (slot(i).has_any_flags(consumed_flags))
			return offset_ + i;
	return -1;
}

int32_t qarn_timeline_entries::get_first_unconsumed_play_pos() const
{
	const int32_t pos = get_last_consumed_play_pos();
	// When the newest entry is consumed this is one past the window, where get returns null.
	return pos < 0 ? offset_ : pos + 1;
}

timeline_entry_at qarn_timeline_entries::find_current_entry()
{
	for (int32_t i = count_ - 1; i >= 0; --i) {
		qarn_timeline_entry &entry = slot(i);
		// Stopped is tested before Started, so an entry carrying both bits ends the search with no
		// result. Entries with neither bit are stepped over.
		if (entry.has_flags(timeline_flag::Stopped))
			return {};
		if (entry.has_flags(timeline_flag::Started))
			return {offset_ + i, &entry};
	}
	return {};
}

std::vector<qarn_timeline_entry *> qarn_timeline_entries::get_upcoming_entries()
{
	const timeline_entry_at current = find_current_entry();
	std::vector<qarn_timeline_entry *> upcoming;
	// Without a current entry the scan covers the whole window, so an entry that never started is
	// listed even if a later one has stopped.
	for (int32_t i = current ? current.pos - offset_ + 1 : 0; i < count_; ++i) {
		qarn_timeline_entry &entry = slot(i);
		if (entry.has_no_flags(timeline_flag::Started | timeline_flag::Stopped))
			upcoming.push_back(&entry);
	}
	return upcoming;
}

timeline_entry_at qarn_timeline_entries::find_entry_to_play_at(time_point_ns t, bool accept_upcoming)
{
	duration_ns prev = 0;
	// Starts at the last consumed entry itself, not after it, because that entry may still be
	// playing at t. The max turns the -1 of a window without consumed entries into the first
	// position.
	for (int32_t pos = std::max(offset_, get_last_consumed_play_pos()); pos < offset_ + count_; ++pos) {
		qarn_timeline_entry &entry = slot(pos - offset_);
		if (!is_playable_entry(entry))
			continue;
		const time_point_ns start = entry.playback_start;
		const time_point_ns end = detail::timeline_time_add(start, entry.duration);
		if (accept_upcoming) {
			// The first test decides only when a negative duration puts end before start.
			if (t < start || t < end)
				return {pos, &entry};
		} else {
			// An entry that has not started yet counts only when t lies
			// within the length of the one before it.
			if (t < detail::timeline_time_sub(start, prev))
				return {};
			if (t >= start && t < end)
				return {pos, &entry};
		}
		// Entries passed over leave prev alone. With 180 s here and the next start at 1000 s, a t
		// before 820 s ends the search.
		prev = entry.duration;
	}
	return {};
}

timeline_entry_at qarn_timeline_entries::find_next_entry_to_play_at(time_point_ns t)
{
	for (int32_t pos = std::max(offset_, get_last_consumed_play_pos()); pos < offset_ + count_; ++pos) {
		qarn_timeline_entry &entry = slot(pos - offset_);
		if (!is_playable_entry(entry))
			continue;
		// A pause ends the search instead of moving on to later entries. Once t has reached the
		// start of an AfterPause entry, the test below returns it like any other.
		if (t < entry.playback_start)
			return entry.has_flags(timeline_flag::AfterPause) ? timeline_entry_at{} : timeline_entry_at{pos, &entry};
		if (t < detail::timeline_time_add(entry.playback_start, entry.duration))
			return {pos, &entry};
	}
	return {};
}

std::vector<std::pair<int32_t, int32_t>> qarn_timeline_entries::find_duplications(int32_t distance) const
{
	// The search goes on after the message, but a negative distance makes stop at most b + 1, so
	// no pair is found.
	if (distance < 0)
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("search distance has to be greater then zero");
	std::vector<std::pair<int32_t, int32_t>> pairs;
	for (int32_t b = 0; b < count_; ++b) {
		// Distance 0 compares direct neighbours; distance 2 compares index 0 with 1, 2 and 3. The
		// 64-bit sum keeps a huge distance from overflowing before it is cut to the count.
		const int64_t stop = std::min<int64_t>(count_, int64_t{b} + distance + 2);
		for (int32_t j = b + 1; j < stop; ++j)
			if (slot(b).track_id == slot(j).track_id)
				pairs.emplace_back(offset_ + b, offset_ + j);
	}
	return pairs;
}

} // namespace qarn
