#pragma once

// The lock of a timeline window and its scope. Any thread; a thread holding
// a window's lock never waits on another thread (util/thread_role.h).

#include "util/clock.h"
#include "util/ffl.h"
#include "util/thread_role.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qarn {

class qarn_timeline_entries;

// A recursive timed mutex that knows its holder where the thread checks are
// compiled in: a "caller holds the lock" operation asks it, and each taking
// counts as a timeline lock of the thread, which blocking waits refuse.
class timeline_mutex {
public:
	void lock()
	{
		mutex_.lock();
		taken();
	}
	bool try_lock()
	{
		if (!mutex_.try_lock())
			return false;
		taken();
		return true;
	}
	bool try_lock_until(std::chrono::steady_clock::time_point deadline)
	{
		if (!mutex_.try_lock_until(deadline))
			return false;
		taken();
		return true;
	}
	void unlock()
	{
		released();
		mutex_.unlock();
	}
	// Always true where the checks are compiled out.
	bool held_by_caller() const noexcept;

private:
#if QARN_THREAD_CHECKS
	void taken() noexcept;
	void released() noexcept;

	std::atomic<std::thread::id> holder_{};
	int32_t depth_ = 0;
#else
	void taken() noexcept {}
	void released() noexcept {}
#endif
	std::recursive_timed_mutex mutex_;
};

// A window's lock held for a scope, through the window's own logged lock
// calls; released in the destructor. Empty when a try did not get it. A
// null window has no lock to take: the scope holds at once.
class window_lock {
public:
	window_lock() = default;
	// Blocks for the lock (wait < 0), tries once (0) or waits at most wait.
	window_lock(qarn_timeline_entries *window, duration_ns wait, qarn_ffl ffl);
	window_lock(window_lock &&other) noexcept;
	window_lock &operator=(window_lock &&other) noexcept;
	~window_lock() { release(); }
	window_lock(const window_lock &) = delete;
	window_lock &operator=(const window_lock &) = delete;

	explicit operator bool() const noexcept { return held_; }
	// Gives the lock up before the scope ends.
	void release() noexcept;

private:
	qarn_timeline_entries *window_ = nullptr;
	qarn_ffl ffl_;
	bool held_ = false;
};

} // namespace qarn

// A "caller holds the lock" operation of window (a qarn_timeline_entries).
#define QARN_ASSERT_WINDOW_LOCKED(window)                                                                              \
	QARN_ASSERT_CONTRACT((window).is_locked_by_caller(), "the caller does not hold the window's lock")
