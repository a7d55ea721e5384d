#pragma once

// The bound on the records of one log site (one QARN_LOG, QARN_LOG_RET or
// QARN_LOG_FAILURE in the source): MAX_RECORDS an INTERVAL, the rest only
// counted, and the count told by one record of the site at its severity
// when its next record comes after the interval. A peer that makes one
// line repeat floods nothing however fast it sends. The default queue,
// which holds the records while no log module runs, has its own bound.
// Threads: any; lock-free, no allocation but the counting record's.

#include "qarn/log/log_tags.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <atomic>
#include <cstdint>

namespace qarn {

class log_site_bound {
public:
	// Three times what any site writes in its busiest real moment: a
	// player's create, run and free with every level on, where a timer's
	// site writes some 65 records and one site tells each of some 45
	// modules at init, post-init and shutdown. A site past it repeats what
	// a peer (or a host's callback that logs per line) does.
	static constexpr uint32_t MAX_RECORDS = 200;
	static constexpr duration_ns INTERVAL = 10 * NS_PER_SEC;

	constexpr log_site_bound() noexcept = default;
	log_site_bound(const log_site_bound &) = delete;
	log_site_bound &operator=(const log_site_bound &) = delete;

	// True when the site's record may be made now, on the steady clock.
	// Called only when the record's level is on.
	bool admit(log_tag tags, log_severity severity, const qarn_ffl &ffl) noexcept;

private:
	// The restart the site counts since (restart_log_site_bounds).
	std::atomic<uint32_t> restart_{0};
	// The start of the current interval; 0 before the site's first record.
	std::atomic<time_point_ns> started_{0};
	// The records asked for since then, those held back included.
	std::atomic<uint32_t> asked_{0};
};

// Starts every site's interval afresh, telling no count: a player's log
// taking over the process's is a start of its own (and so is a test's).
void restart_log_site_bounds() noexcept;

} // namespace qarn

// The bound of the site where the macro is written: a lambda is a type of
// its own at each place, so its static is too. Constant-initialised, so no
// guard is tested.
#define QARN_LOG_SITE_BOUND()                                                  \
	([]() noexcept -> ::qarn::log_site_bound & {                           \
		static constinit ::qarn::log_site_bound qarn_log_site_bound_; \
		return qarn_log_site_bound_;                                   \
	}())
