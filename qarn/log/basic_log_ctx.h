#pragma once

#include "qarn/log/log.h"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qarn {

// The default logger: queues records until the log module takes over, and
// again after it is gone. The queue holds at most max_bytes of records (by
// their own byte estimates); a record that does not fit is dropped and
// counted, so records made while no log module runs cannot pile up.
class basic_log_ctx final : public qarn_logger_interface {
public:
	static constexpr uint64_t DEFAULT_MAX_BYTES = 1024 * 1024;

	explicit basic_log_ctx(uint64_t max_bytes = DEFAULT_MAX_BYTES) : max_bytes_(max_bytes) {}

	void log(std::unique_ptr<log_entry> &entry) noexcept override;

	// Hands every queued record to sink, in bulks of at most 100; the log
	// module is the only caller.
	void drain(const std::function<void(std::unique_ptr<log_entry>)> &sink);

	uint64_t get_dropped_count() const noexcept { return dropped_.load(std::memory_order_relaxed); }
	uint64_t get_queued_bytes() const noexcept { return queued_bytes_.load(std::memory_order_relaxed); }

	static basic_log_ctx &instance();

private:
	const uint64_t max_bytes_;
	std::atomic<uint64_t> queued_bytes_{0};
	std::atomic<uint64_t> dropped_{0};
	moodycamel::ConcurrentQueue<std::unique_ptr<log_entry>> queue_;
};

} // namespace qarn
