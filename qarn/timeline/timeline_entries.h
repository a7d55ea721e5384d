#pragma once

// An ordered window of timeline entries addressed by play position, with its
// own recursive timed lock. Positions are consecutive; entries are appended
// at the end and leave at the front. The lock of the timeline module's window
// is the system's timeline lock.

#include "qarn/log/log_tags.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/timeline/window_lock.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <google/protobuf/repeated_ptr_field.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qarn {

class qarn_timezone_interface;
class qarn_track_db_interface;
class timeline_entry_data;

// One entry found by a search; position -1 and no entry when none was.
struct timeline_entry_at {
	int32_t pos = -1;
	qarn_timeline_entry *entry = nullptr;

	explicit operator bool() const noexcept { return entry != nullptr; }
};

using timeline_lock_scope = std::unique_lock<timeline_mutex>;

class qarn_timeline_entries {
public:
	static constexpr int32_t FIRST_PLAY_POS = 1000;
	// Positions only grow, one a track: this is far beyond any real run, and
	// a window's positions never come near overflowing.
	static constexpr int32_t MAX_PLAY_POS = INT32_MAX / 2;

	// Receives the entries that leave the front, newest first.
	using discarded_callback = std::function<void(std::vector<qarn_timeline_entry>)>;

	// Walks the window in position order.
	template <typename Window, typename Entry>
	class basic_iterator {
	public:
		using iterator_category = std::random_access_iterator_tag;
		using value_type = qarn_timeline_entry;
		using difference_type = std::ptrdiff_t;
		using pointer = Entry *;
		using reference = Entry &;

		basic_iterator() = default;
		basic_iterator(Window *window, int32_t index) : window_(window), index_(index) {}

		reference operator*() const { return window_->slot(index_); }
		pointer operator->() const { return &window_->slot(index_); }
		reference operator[](difference_type n) const { return window_->slot(index_ + static_cast<int32_t>(n)); }
		basic_iterator &operator++() { return ++index_, *this; }
		basic_iterator operator++(int) { return {window_, index_++}; }
		basic_iterator &operator--() { return --index_, *this; }
		basic_iterator operator--(int) { return {window_, index_--}; }
		basic_iterator &operator+=(difference_type n) { return index_ += static_cast<int32_t>(n), *this; }
		basic_iterator &operator-=(difference_type n) { return index_ -= static_cast<int32_t>(n), *this; }
		friend basic_iterator operator+(basic_iterator it, difference_type n) { return it += n; }
		friend basic_iterator operator+(difference_type n, basic_iterator it) { return it += n; }
		friend basic_iterator operator-(basic_iterator it, difference_type n) { return it -= n; }
		friend difference_type operator-(const basic_iterator &a, const basic_iterator &b)
		{
			return a.index_ - b.index_;
		}
		friend bool operator==(const basic_iterator &a, const basic_iterator &b) { return a.index_ == b.index_; }
		friend auto operator<=>(const basic_iterator &a, const basic_iterator &b) { return a.index_ <=> b.index_; }

		// The play position the iterator stands at.
		int32_t play_pos() const { return window_->offset_ + index_; }

	private:
		Window *window_ = nullptr;
		int32_t index_ = 0;
	};

	using iterator = basic_iterator<qarn_timeline_entries, qarn_timeline_entry>;
	using const_iterator = basic_iterator<const qarn_timeline_entries, const qarn_timeline_entry>;

	qarn_timeline_entries(int32_t max_size, std::string name, discarded_callback discarded = {});
	qarn_timeline_entries(const qarn_timeline_entries &) = delete;
	qarn_timeline_entries &operator=(const qarn_timeline_entries &) = delete;

	// Sizes and positions. Every operation but the lock operations, pack_data,
	// unpack_data, get_json and print expects its caller to hold the lock
	// where the window is shared.

	// Empty, first position 1000, capacity new_size; the slots stay for reuse.
	void reset(int32_t new_size);
	// Empty; the next append takes the position get_last_play_pos gave.
	void clear();
	// Sets the capacity. Shrinking below the count lets the oldest entries go
	// through the discarded-entries callback. False when the size was already
	// the given one, or is negative (logged, nothing changes).
	bool resize_if_needed(int32_t new_size);

	const std::string &get_name() const noexcept { return name_; }
	int32_t get_first_play_pos() const noexcept { return offset_; }
	// One past the last entry: where the next entry goes.
	int32_t get_last_play_pos() const noexcept { return offset_ + count_; }
	int32_t get_count() const noexcept { return count_; }
	int32_t get_max_size() const noexcept { return max_size_; }
	bool is_addable(int32_t pos) const noexcept { return pos >= offset_ && pos <= offset_ + count_; }
	bool contains_play_pos(int32_t pos) const noexcept { return pos >= offset_ && pos < offset_ + count_; }

	// Null outside the window. Pointers and iterators hold only while the
	// lock is held and the window is not changed.
	qarn_timeline_entry *get(int32_t pos);
	const qarn_timeline_entry *get(int32_t pos) const;

	iterator begin() { return {this, 0}; }
	iterator end() { return {this, count_}; }
	const_iterator begin() const { return {this, 0}; }
	const_iterator end() const { return {this, count_}; }
	// The position must be in the window (a broken invariant otherwise).
	iterator get_iterator_from(int32_t pos);
	// After pos when pos is in the window, else begin().
	iterator iterator_after(int32_t pos);

	template <typename Fn>
	void for_each(Fn &&fn)
	{
		for (qarn_timeline_entry &entry : *this)
			fn(entry);
	}
	template <typename Fn>
	void for_each(Fn &&fn) const
	{
		for (const qarn_timeline_entry &entry : *this)
			fn(entry);
	}

	// Each track of the window once, ordered by id text.
	std::set<qarn_track_id> get_track_ids() const;

	// Stores a copy at pos, which must be get_last_play_pos; a full window
	// first drops its oldest entry. FAIL_ADD for a window without capacity,
	// FAIL_BAD_INDEX for any other position.
	ret_t add_entry(const qarn_timeline_entry &entry, int32_t pos);
	ret_t append_entry(const qarn_timeline_entry &entry);
	// changed: a bit was set or cleared. FAIL_NO_TRACK_FOUND without entry.
	std::pair<bool, ret_t> flag_entry(int32_t pos, timeline_flag set, timeline_flag clear);
	// Drops the entries before pos; pos below the first position is a broken
	// invariant.
	void set_first_play_pos(int32_t pos);
	void pop_front();
	// Lets n entries leave the front; the first position moves by n even
	// beyond the last entry.
	void drop_front(int32_t n);
	// Cuts the window to end at pos; the cut entries stay as spare slots.
	ret_t set_last_play_pos(int32_t pos);
	// Removes the entry equal to the given one; those after it move up.
	bool remove_entry(const qarn_timeline_entry &entry);
	// Moves the entry at from to pos before it (both in the window), those
	// between one place later. The places keep their rewind contexts, from
	// which the scheduler goes on, and are timed again from pos's start,
	// each entry its own length. FAIL_BAD_INDEX for positions that do not
	// fit.
	ret_t move_entry_before(int32_t from, int32_t pos);

	// Searches.
	qarn_timeline_entry *get_last_consumed_entry();
	// -1 when no entry is consumed.
	int32_t get_last_consumed_play_pos() const;
	// After the last consumed entry; the first position when none is.
	int32_t get_first_unconsumed_play_pos() const;
	// The newest Started entry unless a Stopped one comes first.
	timeline_entry_at find_current_entry();
	// The entries after the current one that have neither started nor stopped.
	std::vector<qarn_timeline_entry *> get_upcoming_entries();
	// The entry playing at t (with accept_upcoming, also the next to start).
	timeline_entry_at find_entry_to_play_at(time_point_ns t, bool accept_upcoming);
	// The entry playing at t or the next to start, unless that one follows
	// a pause.
	timeline_entry_at find_next_entry_to_play_at(time_point_ns t);
	// Pairs of positions with the same track no more than distance + 1 apart.
	std::vector<std::pair<int32_t, int32_t>> find_duplications(int32_t distance) const;

	// The lock: recursive, so the holder may take it again (and must release
	// it as often). Each takes the caller's place for its DEBUG record.
	void lock(qarn_ffl ffl);
	void unlock(qarn_ffl ffl);
	bool try_lock(qarn_ffl ffl);
	bool try_lock_for(qarn_ffl ffl, duration_ns duration);
	[[nodiscard]] timeline_lock_scope get_lock_scope(qarn_ffl ffl);
	// Whether the calling thread holds the lock: what a "caller holds the
	// lock" operation asserts (always true where the checks are compiled out).
	bool is_locked_by_caller() const noexcept { return mutex_.held_by_caller(); }

	// Take the lock themselves. Positions are not stored per entry: the owner
	// stores the first position.
	ret_t pack_data(google::protobuf::RepeatedPtrField<timeline_entry_data> &out);
	// Replaces every entry; the capacity is not consulted (the owner calls
	// resize_if_needed afterwards). A first position outside 0 ..
	// MAX_PLAY_POS (with room for the entries) is refused: the entries are
	// numbered from FIRST_PLAY_POS instead.
	ret_t unpack_data(const google::protobuf::RepeatedPtrField<timeline_entry_data> &in, int32_t first_pos);
	json_ptr get_json(const qarn_timezone_interface &tz, qarn_track_db_interface *track_db);
	void print(const char *title);
	// Without the lock.
	void log_entries(const char *title, log_severity severity) const;

private:
	// Slots form a ring: position offset_ + i lies in slot (head_ + i) modulo
	// the slot count, so entries leave the front without moving the others,
	// and a full window reuses the slot of the entry it drops.
	qarn_timeline_entry &slot(int32_t index);
	const qarn_timeline_entry &slot(int32_t index) const;
	// Moves the entries so that the first lies in slot 0.
	void straighten();
	void check_count(qarn_ffl ffl) const;

	const std::string name_;
	std::vector<qarn_timeline_entry> slots_;
	timeline_mutex mutex_;
	int32_t head_ = 0;
	int32_t count_ = 0;
	int32_t offset_ = FIRST_PLAY_POS;
	int32_t max_size_ = 0;
	discarded_callback discarded_;
};

} // namespace qarn
