#pragma once

// Where a player's blocking host calls wait, and how long: the gate closes
// once the player's loop has stopped, and every call waiting at it, or coming
// to it later, fails at once with FAIL_SHUTTING_DOWN instead of holding the
// end of the engine thread for its whole time-out.
// Threads: any. Locks: mutex guards the closed flag and the answers of the
// calls that wait on changed; it is never held while a service runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qarn {

class call_gate {
public:
	// Once, on the engine thread, when its loop has stopped.
	void close()
	{
		{
			const std::lock_guard lock(mutex);
			closed_ = true;
		}
		changed.notify_all();
	}

	bool is_closed()
	{
		const std::lock_guard lock(mutex);
		return closed_;
	}

	// Caller holds mutex.
	bool closed_locked() const noexcept { return closed_; }

	std::mutex mutex;
	std::condition_variable changed;

private:
	bool closed_ = false;
};

// One manager operation's bound: all of its steps share the one end, so a
// chain of calls waits no longer than a single one. No end: no limit.
struct call_deadline {
	using clock = std::chrono::steady_clock;

	std::shared_ptr<call_gate> gate;
	std::optional<clock::time_point> end;

	static call_deadline after(std::shared_ptr<call_gate> gate, int64_t ms)
	{
		return {std::move(gate), clock::now() + std::chrono::milliseconds(ms)};
	}
	bool passed() const { return end && clock::now() >= *end; }
};

} // namespace qarn
