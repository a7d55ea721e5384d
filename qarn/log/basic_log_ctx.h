#pragma once

#include "qarn/log/log.h"

#include <concurrentqueue/concurrentqueue.h>

#include <cstddef>
#include <functional>

namespace qarn {

// The default logger: queues records until the log module takes over.
class basic_log_ctx final : public qarn_logger_interface {
public:
	void log(std::unique_ptr<log_entry> &entry) noexcept override;

	// Hands every queued record to sink, in bulks of at most 100; the log
	// module is the only caller.
	void drain(const std::function<void(std::unique_ptr<log_entry>)> &sink);

	static basic_log_ctx &instance();

private:
	moodycamel::ConcurrentQueue<std::unique_ptr<log_entry>> queue_;
};

} // namespace qarn
