#pragma once

#include "util/ffl.h"
#include "util/panic.h"

#include <fmt/printf.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace qarn {

enum class bq_status { ok = 0, timeout = 1, closed = 2 };

// An unbounded queue between producers and one consumer thread. Shutting it
// down lets the consumer drain what is queued before the queue closes.
template <typename T>
class qarn_blocking_queue {
public:
	enum state_t { OPEN = 0, CLOSING = 1, CLOSED = 2 };

	qarn_blocking_queue(std::string name, qarn_ffl ffl)
		: name_(std::move(name)), created_at_(ffl.to_string())
	{
	}

	~qarn_blocking_queue()
	{
		if (state_ != CLOSED)
			qarn_panic(QARN_FFL,
				   fmt::sprintf("The blocking_queue '%s' created at '%s' is destroyed "
						"without shutdown correctly.",
						name_, created_at_));
	}

	qarn_blocking_queue(const qarn_blocking_queue &) = delete;
	qarn_blocking_queue &operator=(const qarn_blocking_queue &) = delete;

	// Takes the element unless the queue is closed; a refused element stays
	// with the caller.
	bq_status push(T &element)
	{
		{
			std::lock_guard lock(mutex_);
			if (state_ == CLOSED)
				return bq_status::closed;
			queue_.push_back(std::move(element));
		}
		condition_.notify_one();
		return bq_status::ok;
	}

	// Moves every queued element, oldest first, to the back of batch, or
	// waits through wait(condition, lock) for one. on_take runs under the lock
	// with the elements taken, so the consumer can mark itself busy before
	// anyone sees the queue empty.
	template <typename WaitFn, typename OnTake>
	bq_status pop_all_or_wait(std::deque<T> &batch, WaitFn &&wait, OnTake &&on_take)
	{
		std::unique_lock lock(mutex_);
		for (;;) {
			if (state_ == CLOSED)
				return bq_status::closed;
			if (!queue_.empty()) {
				if (batch.empty()) {
					batch.swap(queue_);
				} else {
					for (T &element : queue_)
						batch.push_back(std::move(element));
					queue_.clear();
				}
				on_take();
				return bq_status::ok;
			}
			if (state_ == CLOSING) {
				state_ = CLOSED;
				return bq_status::closed;
			}
			if (wait(condition_, lock) == bq_status::timeout)
				return bq_status::timeout;
		}
	}

	// Open -> closing; the consumer closes the queue once it finds it empty.
	void shutdown()
	{
		{
			std::lock_guard lock(mutex_);
			if (state_ != OPEN)
				return;
			state_ = CLOSING;
		}
		condition_.notify_all();
	}

	// Closes at once; what was still queued moves to taken, unrun. Returns
	// the state the queue had.
	state_t close(std::deque<T> &taken)
	{
		state_t was;
		{
			std::lock_guard lock(mutex_);
			was = state_;
			if (was == CLOSED)
				return was;
			taken.swap(queue_);
			state_ = CLOSED;
		}
		condition_.notify_all();
		return was;
	}

	bool empty() const
	{
		std::lock_guard lock(mutex_);
		return queue_.empty();
	}

	const std::string &get_name() const noexcept { return name_; }

private:
	state_t state_ = OPEN;
	std::deque<T> queue_;
	mutable std::mutex mutex_;
	std::condition_variable condition_;
	std::string name_;
	std::string created_at_;
};

} // namespace qarn
