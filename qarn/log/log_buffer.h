#pragma once

#include "qarn/log/log_buffer_interface.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qarn {

// Keeps the newest records up to a byte limit, counted by each record's own
// byte estimate. A full buffer evicts its oldest records, so producers never
// wait for the reader; records evicted before they were read count as dropped.
class log_buffer final : public qarn_log_buffer_interface {
public:
	explicit log_buffer(uint32_t max_bytes);
	~log_buffer() override;

	log_buffer(const log_buffer &) = delete;
	log_buffer &operator=(const log_buffer &) = delete;

	void shutdown() override;
	int32_t get_unread_count() const override { return unread.load(); }
	uint64_t get_size() const override { return size.load(std::memory_order_relaxed); }
	uint32_t get_bytes() const override { return bytes.load(std::memory_order_relaxed); }
	bool push(std::unique_ptr<log_entry> &entry) override;
	[[nodiscard]] ret_t pop(log_entry &entry) override;
	bool wait_for_unread(duration_ns at_most) override;
	log_entry get_entry(int64_t index) const override;
	uint64_t get_dropped_count() const override { return dropped.load(std::memory_order_relaxed); }

private:
	void evict_oldest();

	const uint32_t max_bytes;

	// Newest first. The unread records are always the oldest ones, the last
	// unread entries.
	std::deque<std::unique_ptr<log_entry>> entries;

	// Changed only under lock; atomic so the getters may read without it.
	std::atomic<uint32_t> bytes{0};
	std::atomic<int32_t> unread{0};
	std::atomic<uint64_t> dropped{0};
	std::atomic<uint64_t> size{0};
	std::atomic<bool> shutting_down{false};

	mutable std::timed_mutex lock;
	std::condition_variable_any wakeup;
};

} // namespace qarn
