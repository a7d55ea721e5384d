#pragma once

// The bound on the records of one log site (one QARN_LOG, QARN_LOG_RET or
// QARN_LOG_FAILURE in the source), kept apart for each severity: at most
// MAX_RECORDS an INTERVAL, the rest only counted. A count is told by one
// record at the severity it held back, once the interval is over: by the
// site's next record, or by the log thread, which looks at least once a
// second, so a site gone quiet is told too; and at once when the log module
// ends or a player is freed. A site that many callers share keys its bound
// by the caller as well (log_keyed_bound), so one caller's flood never
// holds back another's first record, and a key gone quiet gives its slot
// to the next. Keys held back at once beyond what the table of held counts
// lists are counted together and told in one record. The default queue,
// which holds the records while no log module runs, has its own bound.
// Threads: any; lock-free, no allocation but the counting record's.

#include "qarn/log/log_tags.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarn {

// The count of one key of a site: one severity of a site, or one caller of
// a shared site at one severity.
class log_bound_slot {
public:
	// Three times what any site writes in its busiest real moment: a
	// player's create, run and free with every level on, where a timer's
	// site writes some 65 records and one site tells each of some 45
	// modules at init, post-init and shutdown. A site past it repeats what
	// a peer (or a host's callback that logs per line) does.
	static constexpr uint32_t MAX_RECORDS = 200;
	static constexpr duration_ns INTERVAL = 10 * NS_PER_SEC;

	constexpr log_bound_slot() noexcept = default;
	log_bound_slot(const log_bound_slot &) = delete;
	log_bound_slot &operator=(const log_bound_slot &) = delete;

	// True when the record may be made now. ffl names the place the count
	// of this key tells.
	bool admit(log_tag tags, log_severity severity, const qarn_ffl &ffl) noexcept;

private:
	friend class log_held_counts;
	friend void restart_log_site_bounds() noexcept;
	friend log_bound_slot *find_keyed_slot(std::atomic<uint64_t> *keys, log_bound_slot *slots, size_t count,
					       uint64_t key) noexcept;

	// The records held back so far in this interval, taken: the interval
	// goes on, and what it holds back from now on is counted afresh.
	uint64_t take_held() noexcept;
	// Counts one more record asked for in the interval that began at a
	// restart's epoch; the count before it, with its flag.
	uint64_t count_one(uint64_t restart) noexcept;
	// The first record held back in an interval, when the table of held
	// counts had no room for the key: what it holds back is told apart.
	void hold_unlisted(log_tag tags, log_severity severity) noexcept;
	// True when the interval is over (or of a restart before) and nothing
	// is held back untold: the key's slot may be given to another key.
	bool idle(time_point_ns now) const noexcept;

	// The restart bits of now.
	static time_point_ns current_restart() noexcept;
	// True when an interval began before the last restart: by its restart
	// bits, or, once the clock is past the restart (a held clock may be set
	// back), by its start, for the bits wrap round.
	static bool stale_bits(time_point_ns epoch, time_point_ns restart) noexcept;
	static bool stale_time(time_point_ns epoch, time_point_ns now) noexcept;

	// The low bits of the start of the current interval on the steady
	// clock hold the restart it counts since (restart_log_site_bounds), so
	// that one compare-and-swap tests and starts both; 0 before the key's
	// first record.
	static constexpr time_point_ns RESTART_BITS = 0xff;
	std::atomic<time_point_ns> epoch_{0};
	// The records asked for since the interval began, those held back too,
	// below the restart they count since: a writer whose increment lands in
	// a count of before a restart sees it, so no record is lost there.
	static constexpr int RESTART_SHIFT = 56;
	// Set when the table of held counts had no room for the key: what it
	// holds back in this interval is counted with every such key's.
	static constexpr uint64_t UNLISTED = uint64_t{1} << (RESTART_SHIFT - 1);
	static constexpr uint64_t COUNT_BITS = UNLISTED - 1;
	std::atomic<uint64_t> asked_{0};
};

// The bound of an ordinary site: a count of its own for each severity, so
// an ERROR is never held back behind the site's records of a lower one.
class log_site_bound {
public:
	static constexpr uint32_t MAX_RECORDS = log_bound_slot::MAX_RECORDS;
	static constexpr duration_ns INTERVAL = log_bound_slot::INTERVAL;

	constexpr log_site_bound() noexcept = default;

	// Called only when the record's level is on. Sites pass a constant
	// severity, so the index folds away.
	bool admit(log_tag tags, log_severity severity, const qarn_ffl &ffl) noexcept
	{
		const auto index = static_cast<size_t>(severity);
		return index >= LOG_SEVERITY_COUNT || by_severity_[index].admit(tags, severity, ffl);
	}

private:
	std::array<log_bound_slot, LOG_SEVERITY_COUNT> by_severity_{};
};

// The slot of a key in a table of count slots: the slot that holds it,
// else a free one or one whose key is idle, near the key's hash; null when
// every slot there counts another key now.
log_bound_slot *find_keyed_slot(std::atomic<uint64_t> *keys, log_bound_slot *slots, size_t count,
				uint64_t key) noexcept;

// The bound of a site that many callers share (a host entry that logs for
// every caller, a reader's refusals, every timer's or task's line): each
// caller, by a key of its own (its place, its name, what it sends), counts
// apart at each severity. A key takes one of KEYS slots near its hash, and
// gives it back to another key once its interval is over and it holds
// nothing untold; keys that find every slot there taken share one more.
// No lock: a slot's key is claimed by a compare-and-swap.
template <size_t KEYS>
class log_keyed_bound {
	static_assert(KEYS > 0 && (KEYS & (KEYS - 1)) == 0, "a power of two, for the hash's index");

public:
	constexpr log_keyed_bound() noexcept = default;

	// caller: any value that tells one caller from another.
	bool admit(uint64_t caller, log_tag tags, log_severity severity, const qarn_ffl &ffl) noexcept
	{
		const auto index = static_cast<size_t>(severity);
		if (index >= LOG_SEVERITY_COUNT)
			return true;
		// Never 0, which marks a free slot.
		const uint64_t key = ((caller * 0x9e3779b97f4a7c15ULL) & ~uint64_t{7}) | (index + 1);
		if (log_bound_slot *slot = find_keyed_slot(keys_.data(), slots_.data(), KEYS, key); slot != nullptr)
			return slot->admit(tags, severity, ffl);
		return others_.admit(tags, severity, ffl);
	}

private:
	std::array<std::atomic<uint64_t>, KEYS> keys_{};
	std::array<log_bound_slot, KEYS> slots_{};
	log_site_bound others_;
};

// A caller's key from its place in the source: its texts are literals.
uint64_t log_caller_key(const qarn_ffl &ffl) noexcept;
// A caller's key from its name (a task's, a host line's text).
uint64_t log_name_key(std::string_view name) noexcept;

// Starts every site's interval afresh, telling no count: a player's log
// taking over the process's is a start of its own (and so is a test's).
// The log module that ended before told what it held. A key last counted
// before the restart is stale however many restarts have passed.
void restart_log_site_bounds() noexcept;

// Tells every count held back now, whether or not its interval is over:
// when the log module ends, and when a player is freed.
void tell_held_log_counts() noexcept;

// Tells the counts whose interval is over: the log thread's timer.
void tell_due_log_counts() noexcept;

} // namespace qarn

// The bound of the site where the macro is written: a lambda is a type of
// its own at each place, so its static is too. Constant-initialised, so no
// guard is tested.
#define QARN_LOG_SITE_BOUND()                                                  \
	([]() noexcept -> ::qarn::log_site_bound & {                           \
		static constinit ::qarn::log_site_bound qarn_log_site_bound_; \
		return qarn_log_site_bound_;                                   \
	}())

// The keyed bound of the site where the macro is written, for QARN_LOG_KEYED
// at a site that many callers share: KEYS slots of its own.
#define QARN_LOG_KEYED_SITE_BOUND(KEYS)                                                  \
	([]() noexcept -> ::qarn::log_keyed_bound<(KEYS)> & {                            \
		static constinit ::qarn::log_keyed_bound<(KEYS)> qarn_log_keyed_bound_; \
		return qarn_log_keyed_bound_;                                            \
	}())
