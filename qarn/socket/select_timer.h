#pragma once

#include "util/clock.h"
#include "util/ffl.h"
#include "util/json_ptr.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qarn {

class qarn_select;

// The clock of every loop timer: the steady clock in signed nanoseconds,
// the same count that steady_now() reads.
struct time_t_clock {
	using rep = int64_t;
	using period = std::nano;
	using duration = std::chrono::duration<rep, period>;
	using time_point = std::chrono::time_point<time_t_clock, duration>;
	static constexpr bool is_steady = true;

	static time_point now() noexcept { return time_point(duration(steady_now())); }
	// now() + d, saturating at the ends of the range instead of overflowing.
	static time_point after(duration_ns d) noexcept;
};

// How long the loop may sleep before it looks at its earliest timer again:
// until the expiry itself. The steady clock does not jump, and held clocks
// wake the loop as they pass an expiry, so an idle loop is not woken to
// look early (every wake-up costs the device's small core).
struct time_t_wait_traits {
	static time_t_clock::duration to_wait_duration(const time_t_clock::duration &d);
	static time_t_clock::duration to_wait_duration(const time_t_clock::time_point &t);
};

// Base of the loop timers. Binds a named timer to one loop, keeps the loop's
// registry of armed timers up to date, and calls fire() on the loop's thread
// when the latest wait expired. The loop keeps its armed timers in a queue
// of its own, by expiry, and fires them itself: no timer of the reactor is
// set, so arming one costs no system call. Always owned by a shared
// pointer: the queue holds one, so an armed timer lives until it fires or
// is stopped. Loop thread only.
class qarn_select_timer : public std::enable_shared_from_this<qarn_select_timer> {
public:
	qarn_select_timer(qarn_select &loop, std::string name, qarn_ffl ffl);
	virtual ~qarn_select_timer();
	qarn_select_timer(const qarn_select_timer &) = delete;
	qarn_select_timer &operator=(const qarn_select_timer &) = delete;

	virtual void cancel() = 0;
	virtual json_ptr to_json() = 0;

	// The expiry of the pending wait; the far future when none is pending.
	time_point_ns pending_expiry() const noexcept;

	const std::string &get_name() const noexcept { return name; }
	const qarn_ffl &get_ffl() const noexcept { return ffl; }
	qarn_select &get_loop() const noexcept { return *loop; }

protected:
	// Runs at most once per start_wait, never inside it, never for a wait
	// that stop_wait or a later start_wait has overtaken, and only after the
	// timer left the loop's registry.
	virtual void fire() = 0;

	// Arms the wait to expire at that moment (one already past: at the
	// loop's next pass); replaces a pending wait. A moment, not a delay: a
	// clock that moves while the timer is armed must not move its expiry.
	void start_wait(time_t_clock::time_point at);
	void stop_wait();

	// Helpers of the derived timers: the INFO record of the tag select
	// filled with the name and the place ("Timer '%s (%s)' is fired"), and
	// the JSON keys they share. Each timer's records are bounded apart
	// (LOG_KEYS at once), so a shop's thousands of timers are all written
	// and only one that repeats itself is held.
	static constexpr size_t LOG_KEYS = 4096;
	void log_timer(const char *format) const;
	uint64_t log_key() const noexcept { return reinterpret_cast<uintptr_t>(this); }
	json_ptr base_json(bool attached) const;

	time_t_clock::time_point expiry{};
	std::string name;
	qarn_ffl ffl;
	qarn_select *loop;

private:
	friend class qarn_select;

	// The loop's queue found the wait expired.
	void expired();
	void attach();
	void detach();

	// In the loop's queue, at armed_at_.
	bool armed_ = false;
	time_point_ns armed_at_ = 0;
};

} // namespace qarn
