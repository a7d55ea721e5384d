#pragma once

#include "qarn/log/log.h"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qarn {

// The default logger: queues records until the log module takes over, and
// again after it is gone. The queue holds at most max_bytes of records (by
// their own byte estimates); a record that does not fit is dropped and
// counted, so records made while no log module runs cannot pile up.
// Threads: any thread writes and takes, the queue being lock-free: each
// record is taken once, by one taker.
class basic_log_ctx final : public qarn_logger_interface {
public:
	static constexpr uint64_t DEFAULT_MAX_BYTES = 1024 * 1024;
	// The record of a loss: "Dropped <count>" and this.
	static constexpr const char *DROPPED_TEXT = " log records while no log module ran";

	explicit basic_log_ctx(uint64_t max_bytes = DEFAULT_MAX_BYTES) : max_bytes_(max_bytes) {}

	void log(std::unique_ptr<log_entry> &entry) noexcept override;

	// Hands every queued record to sink, in bulks of at most 100; the log
	// module is the only caller.
	void drain(const std::function<void(std::unique_ptr<log_entry>)> &sink);

	// Takes the records queued now, at most as many as the queue held at
	// the call: those written meanwhile, by whoever is handed these too,
	// stay queued, so the taking ends however fast others write.
	std::vector<std::unique_ptr<log_entry>> take_queued();

	// The records dropped since the last call: each loss is told once, by
	// whichever of a log module and a hand-over to the host comes first.
	uint64_t take_unreported_drops() noexcept;

	uint64_t get_dropped_count() const noexcept { return dropped_.load(std::memory_order_relaxed); }
	uint64_t get_queued_bytes() const noexcept { return queued_bytes_.load(std::memory_order_relaxed); }

	static basic_log_ctx &instance();

private:
	const uint64_t max_bytes_;
	std::atomic<uint64_t> queued_bytes_{0};
	std::atomic<uint64_t> dropped_{0};
	std::atomic<uint64_t> reported_{0};
	moodycamel::ConcurrentQueue<std::unique_ptr<log_entry>> queue_;
};

} // namespace qarn
