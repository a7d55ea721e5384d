/*
 * Implements the holder tracking of the window mutex and the scope object that takes, moves and
 * gives up the lock, so that a lock it took is unlocked once.
 */
#include "qarn/timeline/window_lock.h"

#include "qarn/timeline/timeline_entries.h"

#include <utility>

namespace qarn {

#if QARN_THREAD_CHECKS
void timeline_mutex::taken() noexcept
{
	// The mutex is already held here, which protects the plain depth_; nested takings leave the
	// holder as it is.
	if (depth_++ == 0)
		holder_.store(std::this_thread::get_id());
	note_timeline_lock_taken();
}

void timeline_mutex::released() noexcept
{
	note_timeline_lock_released();
	if (--depth_ == 0)
		holder_.store(std::thread::id{});
}

bool timeline_mutex::held_by_caller() const noexcept
{
	return holder_.load() == std::this_thread::get_id();
}
#else
bool timeline_mutex::held_by_caller() const noexcept
{
	return true;
}
#endif

window_lock::window_lock(qarn_timeline_entries *window, duration_ns wait, qarn_ffl ffl) : ffl_(ffl)
{
	// window_ stays null, so release has nothing to unlock although the scope counts as held.
	if (window == nullptr) {
		held_ = true;
		return;
	}
	if (wait < 0) {
		window->lock(ffl);
		held_ = true;
	} else if (wait == 0) {
		held_ = window->try_lock(ffl);
	} else {
		held_ = window->try_lock_for(ffl, wait);
	}
	if (held_)
		window_ = window;
}

window_lock::window_lock(window_lock &&other) noexcept
	: window_(std::exchange(other.window_, nullptr)), ffl_(other.ffl_), held_(std::exchange(other.held_, false))
{
}

window_lock &window_lock::operator=(window_lock &&other) noexcept
{
	if (this != &other) {
		release();
		window_ = std::exchange(other.window_, nullptr);
		ffl_ = other.ffl_;
		held_ = std::exchange(other.held_, false);
	}
	return *this;
}

void window_lock::release() noexcept
{
	// Clearing window_ here makes a second call, or the destructor afterwards, unlock nothing.
	if (window_ != nullptr)
		std::exchange(window_, nullptr)->unlock(ffl_);
	held_ = false;
}

} // namespace qarn
