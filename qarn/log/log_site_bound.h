#pragma once

// The bound on the records of one log site (one QARN_LOG, QARN_LOG_RET or
// QARN_LOG_FAILURE in the source), kept apart for each severity: at most
// MAX_RECORDS an INTERVAL, the rest only counted. A count is told by one
// record at the severity it held back, once the interval is over: by the
// site's next record, or by the log thread, which looks at least once a
// second, so a site gone quiet is told too; and at once when the log module
// ends or a player is freed. A site that many callers share keys its bound
// by the caller as well (log_keyed_bound), so one caller's flood never
// holds back another's first record. The default queue, which holds the
// records while no log module runs, has its own bound.
// Threads: any; lock-free, no allocation but the counting record's.

#include "qarn/log/log_tags.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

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

	// The records held back so far in this interval, taken: the interval
	// goes on, and what it holds back from now on is counted afresh.
	uint64_t take_held() noexcept;
	// Counts one more record asked for in the interval that began at a
	// restart's epoch; the count before it.
	uint64_t count_one(uint64_t restart) noexcept;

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
	static constexpr uint64_t COUNT_BITS = (uint64_t{1} << RESTART_SHIFT) - 1;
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

// The bound of a site that many callers share (a host entry that logs for
// every caller, a reader's refusals): each caller, by a key of its own (its
// place, or what it sends), counts apart at each severity. KEYS slots are
// taken by the first callers that come; the rest share one more.
// No lock: a slot's key is claimed by a compare-and-swap, never given back.
template <size_t KEYS>
class log_keyed_bound {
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
		for (size_t i = 0; i < KEYS; ++i) {
			uint64_t held = keys_[i].load(std::memory_order_acquire);
			if (held == 0 && keys_[i].compare_exchange_strong(held, key, std::memory_order_acq_rel))
				held = key;
			if (held == key)
				return slots_[i].admit(tags, severity, ffl);
		}
		return others_.admit(tags, severity, ffl);
	}

private:
	std::array<std::atomic<uint64_t>, KEYS> keys_{};
	std::array<log_bound_slot, KEYS> slots_{};
	log_site_bound others_;
};

// A caller's key from its place in the source: its texts are literals.
uint64_t log_caller_key(const qarn_ffl &ffl) noexcept;

// Starts every site's interval afresh, telling no count: a player's log
// taking over the process's is a start of its own (and so is a test's).
// The log module that ended before told what it held.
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
