#pragma once

// Lets something through at most once per interval of the steady clock:
// log lines a stuck state would repeat on every tick. Any thread.

#include "util/clock.h"

#include <atomic>
#include <limits>

namespace qarn {

class rate_limiter {
public:
	explicit constexpr rate_limiter(duration_ns interval) noexcept : interval_(interval) {}
	rate_limiter(const rate_limiter &) = delete;
	rate_limiter &operator=(const rate_limiter &) = delete;

	// True, stamping now, on the first call and whenever at least the
	// interval has passed since the last stamp; of callers racing for one
	// pass only one gets it. A clock read that went back counts as no time.
	bool try_acquire(time_point_ns now) noexcept
	{
		time_point_ns last = last_.load(std::memory_order_relaxed);
		for (;;) {
			if (last != never && (now < last || now - last < interval_))
				return false;
			if (last_.compare_exchange_weak(last, now, std::memory_order_relaxed))
				return true;
		}
	}
	bool try_acquire() noexcept { return try_acquire(steady_now()); }

	duration_ns interval() const noexcept { return interval_; }

private:
	static constexpr time_point_ns never = std::numeric_limits<time_point_ns>::min();

	const duration_ns interval_;
	std::atomic<time_point_ns> last_{never};
};

} // namespace qarn
