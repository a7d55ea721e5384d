/*
 * Holds a window of timeline entries in a ring buffer: slots_ is the storage, head_ the slot of
 * the oldest entry, count_ the number in use and offset_ the oldest entry's play position.
 * Dropping from the front therefore moves no remaining entry. Entries that leave through
 * drop_front are handed to the discarded callback; other removals do not call it. Slots out of use
 * stay as spares for add_entry. Packing, unpacking, get_json and print take the lock themselves;
 * the other methods that read or change the window leave it to the caller.
 */
#include "qarn/timeline/timeline_entries.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/log/log.h"
#include "util/json.h"
#include "util/panic.h"

#include <algorithm>
#include <vector>

namespace qarn {

qarn_timeline_entries::qarn_timeline_entries(int32_t max_size, std::string name, discarded_callback discarded)
	: name_(std::move(name)), discarded_(std::move(discarded))
{
	resize_if_needed(max_size);
}

qarn_timeline_entry &qarn_timeline_entries::slot(int32_t index)
{
	// Counts from the oldest entry: with 4 slots and head_ 3, index 2 is (3 + 2) % 4 = slot 1.
	// There must be at least one slot, as the modulo divides by their number.
	return slots_[(static_cast<size_t>(head_) + static_cast<size_t>(index)) % slots_.size()];
}

const qarn_timeline_entry &qarn_timeline_entries::slot(int32_t index) const
{
	return slots_[(static_cast<size_t>(head_) + static_cast<size_t>(index)) % slots_.size()];
}

// Turns the ring so that the oldest entry sits in slot 0: C D A B with head_ 2 becomes A B C D.
// Needed before slots are added or cut at the vector's end, which is the ring's end only while
// head_ is 0.
void qarn_timeline_entries::straighten()
{
	if (head_ == 0)
		return;
	std::rotate(slots_.begin(), slots_.begin() + head_, slots_.end());
	head_ = 0;
}

void qarn_timeline_entries::check_count(qarn_ffl ffl) const
{
	if (static_cast<size_t>(count_) > slots_.size())
		qarn_panic(ffl, fmt::sprintf("'count': %d is larger than 'entries.size()': %d", count_, slots_.size()));
}

// Forgets the entries without calling the discarded callback: count_ is 0 before the resize, which
// then finds nothing to trim.
void qarn_timeline_entries::reset(int32_t new_size)
{
	count_ = 0;
	head_ = 0;
	offset_ = FIRST_PLAY_POS;
	resize_if_needed(new_size);
}

// offset_ stays, so the next entry added gets the position the first one had.
void qarn_timeline_entries::clear()
{
	count_ = 0;
}

bool qarn_timeline_entries::resize_if_needed(int32_t new_size)
{
	if (new_size < 0) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_cstr("Can't set size to a negative value, new_size: ")
			.append_kv({"size", new_size});
		return false;
	}
	if (new_size == max_size_)
		return false;
	max_size_ = new_size;
	// Growing only reserves memory; add_entry creates the slots one by one.
	if (slots_.size() <= static_cast<size_t>(new_size)) {
		straighten();
		slots_.reserve(static_cast<size_t>(new_size));
		return true;
	}

	// Trimmed entries leave like any other dropped entry, so one whose
	// scrobble is still pending reaches the unscrobbled store.
	const int32_t excess = count_ - new_size;
	// With 12 entries and a new size of 8, the four oldest leave and offset_ rises by 4, so the
	// others keep their positions.
	if (excess > 0) {
		int32_t unscrobbled = 0;
		for (int32_t i = 0; i < excess; ++i)
			unscrobbled += slot(i).has_flags(timeline_flag::ScrobblePending) ? 1 : 0;
		QARN_LOG(LOG_TIMELINE, unscrobbled > 0 ? log_severity::WARN : log_severity::INFO)
			.append_string(fmt::sprintf("Trimming %d entries (%d unscrobbled)", excess, unscrobbled));
		drop_front(excess);
	}
	// Brings the remaining entries to the front, so that the erase cuts only spare slots.
	straighten();
	slots_.erase(slots_.begin() + new_size, slots_.end());
	slots_.shrink_to_fit();
	return true;
}

// Returns null outside the window. The pointer is good only until the window next changes, since
// slots are rotated, reused and reallocated.
qarn_timeline_entry *qarn_timeline_entries::get(int32_t pos)
{
	check_count(QARN_FFL);
	return contains_play_pos(pos) ? &slot(pos - offset_) : nullptr;
}

const qarn_timeline_entry *qarn_timeline_entries::get(int32_t pos) const
{
	check_count(QARN_FFL);
	return contains_play_pos(pos) ? &slot(pos - offset_) : nullptr;
}

// Stricter than get(): a position outside the window panics. One past the last entry is allowed
// and equals end().
qarn_timeline_entries::iterator qarn_timeline_entries::get_iterator_from(int32_t pos)
{
	check_count(QARN_FFL);
	if (pos < offset_)
		QARN_PANIC(fmt::sprintf("'play_pos': %d is less than first_play_pos: %d", pos, offset_));
	if (pos > offset_ + count_)
		QARN_PANIC(fmt::sprintf("'play_pos': %d is larger than the last play pos: %d", pos, offset_ + count_));
	return {this, pos - offset_};
}

// In a window of positions 5 to 7, after 6 comes 7 and after 7 the end; a position not in it, such
// as 2, starts over at 5.
qarn_timeline_entries::iterator qarn_timeline_entries::iterator_after(int32_t pos)
{
	return contains_play_pos(pos) ? iterator{this, pos - offset_ + 1} : begin();
}

std::set<qarn_track_id> qarn_timeline_entries::get_track_ids() const
{
	std::set<qarn_track_id> ids;
	for (const qarn_timeline_entry &entry : *this)
		ids.insert(entry.track_id);
	return ids;
}

// Adds at the end only: pos has to be the next free position, so a caller working from an outdated
// one gets an error instead of overwriting an entry.
ret_t qarn_timeline_entries::add_entry(const qarn_timeline_entry &entry, int32_t pos)
{
	if (max_size_ < 1)
		return QARN_RET(FAIL_ADD, "Can't add entry to timeline with max_size <= 0");
	const int32_t last = offset_ + count_;
	if (last >= MAX_PLAY_POS)
		return QARN_RET(FAIL_ADD, "Can't add entry to timeline: play positions end at %d", MAX_PLAY_POS);
	if (pos < offset_)
		return QARN_RET(FAIL_BAD_INDEX, "play_pos %d does not exists", pos);
	if (pos < last)
		return QARN_RET(FAIL_BAD_INDEX, "play_pos %d is already populated", pos);
	if (pos > last)
		return QARN_RET(FAIL_BAD_INDEX, "play_pos %d is past the end of timeline, get_last_play_pos(): %d", pos,
				last);

	// A spare slot is used first, then new slots are made up to max_size_, and only then does the
	// oldest entry make room.
	if (static_cast<size_t>(count_) < slots_.size()) {
		slot(count_) = entry;
	} else if (slots_.size() < static_cast<size_t>(max_size_)) {
		straighten();
		slots_.push_back(entry);
	} else {
		// Full: the oldest entry leaves and its slot takes the new one.
		drop_front(1);
		// With positions 5 to 7 and a maximum of 3, adding at 8 drops 5: offset_ becomes 6, count_
		// 2, and index 2 is position 8.
		slot(count_) = entry;
	}
	++count_;
	return {};
}

ret_t qarn_timeline_entries::append_entry(const qarn_timeline_entry &entry)
{
	return add_entry(entry, get_last_play_pos());
}

std::pair<bool, ret_t> qarn_timeline_entries::flag_entry(int32_t pos, timeline_flag set, timeline_flag clear)
{
	qarn_timeline_entry *entry = get(pos);
	if (entry == nullptr)
		return {false, QARN_RET(FAIL_NO_TRACK_FOUND, "bad timeline_index: %d", pos)};

	const auto log_unchanged = [&](const char *what, timeline_flag flags) {
		QARN_LOG(LOG_TIMELINE, log_severity::INFO)
			.append_cstr("Track: '")
			.append_kv({"track_id", std::string(entry->track_id.view())})
			.append_cstr("' timeline_index: ")
			.append_kv({"position", pos})
			.append_cstr(what)
			.append_kv({"flag_str", timeline_flags_to_string(flags)})
			.append_cstr(")");
	};
	bool changed = false;
	if (any(set)) {
		if (entry->set_flags(set))
			changed = true;
		else
			log_unchanged(" was already flagged (", set);
	}
	// Clearing comes after setting, so a flag named in both ends up cleared.
	if (any(clear)) {
		if (entry->clear_flags(clear))
			changed = true;
		else
			log_unchanged(" was already unflagged (", clear);
	}
	return {changed, nullptr};
}

// Moves forward only. A position past the end is allowed: it empties the window, which then starts
// there.
void qarn_timeline_entries::set_first_play_pos(int32_t pos)
{
	if (pos < offset_)
		QARN_PANIC("Can't set new_pos to a lower value than current first play_pos");
	drop_front(pos - offset_);
	if (count_ < 0 || static_cast<size_t>(count_) > slots_.size())
		QARN_PANIC(fmt::sprintf("this->entries is out of sync with offset and/or count. this->entries.size(): "
					"%zu, this->offset: %d, this->count: %d",
					slots_.size(), offset_, count_));
}

void qarn_timeline_entries::pop_front()
{
	if (count_ <= 0)
		QARN_PANIC("No entry left to pop");
	drop_front(1);
}

// offset_ moves by the full n even if fewer entries exist: dropping 5 from a window of 3 empties
// it and moves its start by 5.
void qarn_timeline_entries::drop_front(int32_t n)
{
	n = std::max(n, 0);
	const int32_t k = std::min(n, count_);
	// Newest first; the entries are moved out, their slots becoming spare.
	std::vector<qarn_timeline_entry> leaving;
	// The entries are taken out before head_ changes, because slot() counts from it.
	leaving.reserve(static_cast<size_t>(k));
	for (int32_t i = k - 1; i >= 0; --i)
		leaving.push_back(std::move(slot(i)));
	if (!slots_.empty())
		head_ = static_cast<int32_t>((static_cast<size_t>(head_) + static_cast<size_t>(k)) % slots_.size());
	count_ -= k;
	offset_ += n;
	// Called last, when the window is consistent again, and also with an empty list when no entry
	// was dropped.
	if (discarded_)
		discarded_(std::move(leaving));
}

// Can only shorten the window. The entries cut off at the end do not go to the discarded callback;
// their slots become spares.
ret_t qarn_timeline_entries::set_last_play_pos(int32_t pos)
{
	const int32_t last = offset_ + count_;
	if (pos > last)
		return QARN_RET(FAIL, "Can't set last_pos (%d) to a larger value than its current value (%d)", pos, last);
	if (pos < offset_)
		return QARN_RET(FAIL, "Can not set last_pos (%d) to a smaller value then it start position (%d)", pos,
				offset_);
	count_ = pos - offset_;
	return {};
}

// Removes the first entry equal to the given one. Swaps carry it behind the last entry, where its
// slot becomes a spare; the entries after it move down one position and keep their start times.
bool qarn_timeline_entries::remove_entry(const qarn_timeline_entry &entry)
{
	for (int32_t i = 0; i < count_; ++i) {
		if (!(slot(i) == entry))
			continue;
		for (int32_t j = i; j + 1 < count_; ++j)
			std::swap(slot(j), slot(j + 1));
		--count_;
		return true;
	}
	return false;
}

// Takes an entry from a later to an earlier place; those between move back by one. rewind_ctx
// belongs to the place, so it is saved first and put back in place order. Starts are then chained
// from the first place's start: A (start 100, 60 long), B (160, 40) and C (200, 30) with C moved
// to the front become C 100, A 130, B 190.
ret_t qarn_timeline_entries::move_entry_before(int32_t from, int32_t pos)
{
	if (!contains_play_pos(pos) || !contains_play_pos(from) || from <= pos)
		return QARN_RET(FAIL_BAD_INDEX, "%s: cannot move entry %d before %d (window %d-%d)", name_, from, pos,
				offset_, offset_ + count_);
	const int32_t first = pos - offset_;
	const int32_t last = from - offset_;
	std::vector<qarn_rewind_context> places;
	places.reserve(static_cast<size_t>(last - first + 1));
	for (int32_t i = first; i <= last; ++i)
		places.push_back(slot(i).rewind_ctx);
	const time_point_ns start = slot(first).playback_start;
	for (int32_t i = last; i > first; --i)
		std::swap(slot(i), slot(i - 1));
	for (int32_t i = first; i <= last; ++i) {
		qarn_timeline_entry &entry = slot(i);
		entry.rewind_ctx = places[static_cast<size_t>(i - first)];
		entry.playback_start = i == first ? start
						  : detail::timeline_time_add(slot(i - 1).playback_start, slot(i - 1).duration);
	}
	return {};
}

// Logged before waiting, so the log shows who is waiting even if the lock never comes.
void qarn_timeline_entries::lock(qarn_ffl ffl)
{
	QARN_LOG(LOG_TIMELINE, log_severity::DEBUG)
		.append_string(fmt::sprintf("%s lock at %s", name_, ffl.to_string()));
	mutex_.lock();
}

void qarn_timeline_entries::unlock(qarn_ffl ffl)
{
	QARN_LOG(LOG_TIMELINE, log_severity::DEBUG)
		.append_string(fmt::sprintf("%s unlock at %s", name_, ffl.to_string()));
	mutex_.unlock();
}

namespace {

void log_try_lock(const char *what, const std::string &name, bool locked, const qarn_ffl &ffl)
{
	QARN_LOG(LOG_TIMELINE, log_severity::DEBUG)
		.append_string(fmt::sprintf("%c %s %s: %s at %s", locked ? '+' : '-', name, what,
					    locked ? "now locked" : "still unlocked", ffl.to_string()));
}

} // namespace

bool qarn_timeline_entries::try_lock(qarn_ffl ffl)
{
	const bool locked = mutex_.try_lock();
	log_try_lock("try lock", name_, locked, ffl);
	return locked;
}

bool qarn_timeline_entries::try_lock_for(qarn_ffl ffl, duration_ns duration)
{
	// A deadline on the steady clock does not shift when the wall clock is set.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(duration);
	const bool locked = mutex_.try_lock_until(deadline);
	log_try_lock("try lock for", name_, locked, ffl);
	return locked;
}

timeline_lock_scope qarn_timeline_entries::get_lock_scope(qarn_ffl ffl)
{
	QARN_LOG(LOG_TIMELINE, log_severity::DEBUG)
		.append_string(fmt::sprintf("%s scoped lock at %s", name_, ffl.to_string()));
	return timeline_lock_scope(mutex_);
}

ret_t qarn_timeline_entries::pack_data(google::protobuf::RepeatedPtrField<timeline_entry_data> &out)
{
	const timeline_lock_scope scope = get_lock_scope(QARN_FFL);
	out.Reserve(out.size() + count_);
	for (const qarn_timeline_entry &entry : *this)
		entry.pack_data(*out.Add());
	return {};
}

// Replaces the whole window without calling the discarded callback and without regard to
// max_size_. The range test subtracts from MAX_PLAY_POS instead of adding to first_pos, so a huge
// stored value cannot overflow.
ret_t qarn_timeline_entries::unpack_data(const google::protobuf::RepeatedPtrField<timeline_entry_data> &in,
					 int32_t first_pos)
{
	const timeline_lock_scope scope = get_lock_scope(QARN_FFL);
	// A damaged first position would put the window where positions run
	// out (or below 0, where -1 means none): the entries are kept, numbered
	// from the start.
	if (first_pos < 0 || first_pos > MAX_PLAY_POS - in.size()) {
		QARN_LOG(LOG_TIMELINE, log_severity::WARN)
			.append_string(fmt::sprintf("%s: stored first play position %d of %d entries is out of range, "
						    "numbering them from %d",
						    name_, first_pos, in.size(), FIRST_PLAY_POS));
		first_pos = FIRST_PLAY_POS;
	}
	slots_.clear();
	slots_.reserve(static_cast<size_t>(in.size()));
	for (const timeline_entry_data &data : in)
		slots_.push_back(qarn_timeline_entry::unpack_data(data));
	head_ = 0;
	offset_ = first_pos;
	count_ = static_cast<int32_t>(slots_.size());
	return {};
}

json_ptr qarn_timeline_entries::get_json(const qarn_timezone_interface &tz, qarn_track_db_interface *track_db)
{
	const timeline_lock_scope scope = get_lock_scope(QARN_FFL);
	json_ptr view = json_make_object();
	json_object *entries = json_object_new_array_ext(count_);
	for (const qarn_timeline_entry &entry : *this)
		json_object_array_add(entries, entry.get_json(tz, track_db).release());
	json_object_object_add(view.get(), "entries", entries);
	json_add_int(view.get(), "first_play_pos", offset_);
	// One past the last entry: a first position of 5 and a count of 3 give 8.
	json_add_int(view.get(), "last_play_pos", offset_ + count_);
	json_add_int(view.get(), "count", count_);
	return view;
}

void qarn_timeline_entries::print(const char *title)
{
	const timeline_lock_scope scope = get_lock_scope(QARN_FFL);
	QARN_LOG(LOG_TIMELINE, log_severity::NOTICE)
		.append_string(fmt::sprintf(">>> %s - first: %d last: %d", title, offset_, offset_ + count_));
	for (auto it = begin(); it != end(); ++it)
		QARN_LOG(LOG_TIMELINE, log_severity::NOTICE)
			.append_string(fmt::sprintf("%d: track_id: '%s'", it.play_pos(), it->track_id.c_str()));
}

// Takes no lock itself, unlike print(), so the caller has to hold it while the entries are walked.
void qarn_timeline_entries::log_entries(const char *title, log_severity severity) const
{
	if (!log_enabled(LOG_TIMELINE, severity))
		return;
	log_builder(LOG_TIMELINE, severity, QARN_FFL).append_string(fmt::sprintf("++timeline_entries - %s++", title));
	for (auto it = begin(); it != end(); ++it)
		log_builder(LOG_TIMELINE, severity, QARN_FFL)
			.append_string(fmt::sprintf("Entries[%d]=%d with track_id:%s collection_id:%s channel_id:%s flags:%s",
						    it - begin(), it.play_pos(), it->track_id.c_str(), it->collection_id,
						    it->channel_id, timeline_flags_to_string(it->flags)));
}

} // namespace qarn
