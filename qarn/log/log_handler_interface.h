#pragma once

#include "qarn/log/log_entry.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace qarn {

// Tag masks by severity: bit set, records of that tag and severity pass.
using log_masks = std::array<uint64_t, LOG_SEVERITY_COUNT>;

// An output of the logging subsystem. The log module calls log() on its
// thread "log", one record at a time, without holding its own lock; log()
// must not remove handlers.
class qarn_log_handler_interface {
public:
	virtual ~qarn_log_handler_interface() = default;

	// The handler's key under the "logfilter" configuration object.
	virtual const char *get_name() const = 0;

	// thread_running is the log module's flag; no handler needs it today.
	virtual void log(const log_entry &entry, bool thread_running) = 0;

	// Shown under "info" in the log module's status; may be null.
	virtual json_ptr get_status() = 0;

	// Called by the owning module on the application thread, so a handler
	// that shares state between these and log() guards it itself.
	[[nodiscard]] virtual ret_t clean_log_dir(time_point_ns now, duration_ns max_age, int64_t max_total_bytes);
	[[nodiscard]] virtual ret_t copy_logs_to_dir(const std::string &destination);

	// The masks the log module computed from the filters; none at first.
	uint64_t enabled(log_severity severity) const noexcept
	{
		return enabled_[static_cast<size_t>(severity)].load(std::memory_order_relaxed);
	}
	log_masks enabled_masks() const noexcept;
	// Written only by the log module; read by its thread for every record.
	void set_enabled_masks(const log_masks &masks) noexcept;

private:
	std::array<std::atomic<uint64_t>, LOG_SEVERITY_COUNT> enabled_{};
};

} // namespace qarn
