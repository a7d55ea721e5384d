#pragma once

// Threads: any; a std::shared_mutex in interface, not recursive: the thread
// that holds it alone neither takes it again nor shares it (asserted).
//
// The lock between the host's entries (shared, while they use the managers)
// and the engine thread (alone, to drop them): writer-preferring, so a
// stream of overlapping entries cannot keep the engine thread out once it
// waits; entries that come after it wait until it is done.

#include "util/thread_role.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qarn {

class services_lock {
public:
	void lock()
	{
		std::unique_lock guard(mutex_);
		assert_not_writer();
		++writers_waiting_;
		changed_.wait(guard, [this] { return !writer_ && readers_ == 0; });
		--writers_waiting_;
		take_alone();
	}
	bool try_lock()
	{
		const std::lock_guard guard(mutex_);
		if (writer_ || readers_ != 0)
			return false;
		take_alone();
		return true;
	}
	void unlock()
	{
		{
			const std::lock_guard guard(mutex_);
			QARN_ASSERT_CONTRACT(writer_ && owner_ == std::this_thread::get_id(),
					     "the services lock is let go alone by a thread that does not hold it so");
			writer_ = false;
			owner_ = {};
		}
		changed_.notify_all();
	}

	void lock_shared()
	{
		std::unique_lock guard(mutex_);
		assert_not_writer();
		changed_.wait(guard, [this] { return !writer_ && writers_waiting_ == 0; });
		++readers_;
	}
	bool try_lock_shared()
	{
		const std::lock_guard guard(mutex_);
		if (writer_ || writers_waiting_ != 0)
			return false;
		++readers_;
		return true;
	}
	void unlock_shared()
	{
		bool last = false;
		{
			const std::lock_guard guard(mutex_);
			QARN_ASSERT_CONTRACT(readers_ > 0, "the services lock is let go shared with no sharer");
			last = --readers_ == 0;
		}
		if (last)
			changed_.notify_all();
	}

private:
	// Under mutex_.
	void assert_not_writer() const
	{
		QARN_ASSERT_CONTRACT(!writer_ || owner_ != std::this_thread::get_id(),
				     "the services lock is asked for again by the thread that holds it alone");
	}
	void take_alone()
	{
		writer_ = true;
		owner_ = std::this_thread::get_id();
	}

	std::mutex mutex_;
	std::condition_variable changed_;
	int32_t readers_ = 0;
	int32_t writers_waiting_ = 0;
	bool writer_ = false;
	// The thread holding it alone, for the checks.
	std::thread::id owner_;
};

} // namespace qarn
