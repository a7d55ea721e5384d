#pragma once

#include "qarn/log/log_entry.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <array>
#include <cstdint>
#include <string>

namespace qarn {

// An output of the logging subsystem. The log module calls log() on its
// thread "log", one record at a time, with its mutex held; log() must not add
// or remove handlers.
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
	virtual ret_t clean_log_dir(time_point_ns now, duration_ns max_age, int64_t max_total_bytes);
	virtual ret_t copy_logs_to_dir(const std::string &destination);

	// Tag masks by severity; written only by the log module, under its mutex.
	std::array<uint64_t, LOG_SEVERITY_COUNT> enabled{};
};

} // namespace qarn
