#pragma once

// The lock between the host's entries (shared, while they use the managers)
// and the engine thread (alone, to drop them): writer-preferring, so a
// stream of overlapping entries cannot keep the engine thread out once it
// waits; entries that come after it wait until it is done.
// Threads: any. It is a std::shared_mutex in interface (lock, unlock,
// lock_shared, unlock_shared and the try forms), not recursive.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qarn {

class services_lock {
public:
	void lock()
	{
		std::unique_lock guard(mutex_);
		++writers_waiting_;
		changed_.wait(guard, [this] { return !writer_ && readers_ == 0; });
		--writers_waiting_;
		writer_ = true;
	}
	bool try_lock()
	{
		const std::lock_guard guard(mutex_);
		if (writer_ || readers_ != 0)
			return false;
		writer_ = true;
		return true;
	}
	void unlock()
	{
		{
			const std::lock_guard guard(mutex_);
			writer_ = false;
		}
		changed_.notify_all();
	}

	void lock_shared()
	{
		std::unique_lock guard(mutex_);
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
			last = --readers_ == 0;
		}
		if (last)
			changed_.notify_all();
	}

private:
	std::mutex mutex_;
	std::condition_variable changed_;
	int32_t readers_ = 0;
	int32_t writers_waiting_ = 0;
	bool writer_ = false;
};

} // namespace qarn
