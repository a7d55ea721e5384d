#include "qarn/log/log_buffer.h"

#include "util/panic.h"

#include <fmt/printf.h>

#include <chrono>
#include <cstdio>

namespace qarn {
namespace {

// A producer gives up on the lock after this long rather than stall behind
// a slow copy for the web interface.
constexpr auto push_lock_timeout = std::chrono::milliseconds(50);

// pop() re-checks at least this often, so a missed wake-up costs at most this.
constexpr auto pop_wait_slice = std::chrono::seconds(1);

} // namespace

log_buffer::log_buffer(uint32_t limit) : max_bytes(limit)
{
}

log_buffer::~log_buffer() = default;

void log_buffer::shutdown()
{
	{
		// Set under the lock, so a pop() between its check and its wait
		// cannot miss the wake-up.
		std::lock_guard guard(lock);
		shutting_down = true;
	}
	wakeup.notify_all();
}

void log_buffer::evict_oldest()
{
	const uint64_t held = size.load(std::memory_order_relaxed) - 1;
	size.store(held, std::memory_order_relaxed);
	if (held < static_cast<uint64_t>(unread.load())) {
		--unread;
		dropped.fetch_add(1, std::memory_order_relaxed);
	}
	bytes.fetch_sub(entries.back()->bytes, std::memory_order_relaxed);
	entries.pop_back();
}

bool log_buffer::push(std::unique_ptr<log_entry> &entry)
{
	if (!entry)
		return false;
	const uint32_t entry_bytes = entry->bytes;
	if (entry_bytes == 0)
		QARN_PANIC(fmt::sprintf("Zero size log entry max: %d parts: %d (ffl: %s)", max_bytes,
					entry->parts.size(), entry->ffl.to_string()));
	if (entry_bytes > max_bytes) {
		// The caller's emergency line carries the record itself; this
		// says why it was refused.
		const std::string line =
			fmt::sprintf("Log entry too large for buffer, bytes: %d max: %d parts: %d (ffl: %s)\n",
				     entry_bytes, max_bytes, entry->parts.size(), entry->ffl.to_string());
		std::fputs(line.c_str(), stderr);
		return false;
	}
	if (shutting_down)
		return false;

	std::unique_lock guard(lock, std::chrono::steady_clock::now() + push_lock_timeout);
	if (!guard.owns_lock())
		return false;
	while (!entries.empty() &&
	       uint64_t{bytes.load(std::memory_order_relaxed)} + entry_bytes > max_bytes)
		evict_oldest();
	entries.push_front(std::move(entry));
	bytes.fetch_add(entry_bytes, std::memory_order_relaxed);
	++unread;
	size.fetch_add(1, std::memory_order_relaxed);
	guard.unlock();

	wakeup.notify_all();
	return true;
}

ret_t log_buffer::pop(log_entry &entry)
{
	std::unique_lock guard(lock);
	for (;;) {
		const int32_t waiting = unread.load();
		if (waiting > 0) {
			entry = *entries[static_cast<size_t>(waiting - 1)];
			--unread;
			return {};
		}
		if (shutting_down)
			return QARN_RET(FAIL_SHUTTING_DOWN, "Log buffer is shutting down, and there is %d logs left",
					waiting);
		wakeup.wait_for(guard, pop_wait_slice);
	}
}

bool log_buffer::wait_for_unread(duration_ns at_most)
{
	std::unique_lock guard(lock);
	return wakeup.wait_for(guard, std::chrono::nanoseconds(at_most),
			       [this] { return unread.load() > 0 || shutting_down.load(); });
}

log_entry log_buffer::get_entry(int64_t index) const
{
	std::lock_guard guard(lock);
	if (index < 0 || static_cast<uint64_t>(index) >= entries.size())
		return {};
	return *entries[static_cast<size_t>(index)];
}

} // namespace qarn
