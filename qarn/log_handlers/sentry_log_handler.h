#pragma once

#include "qarn/log/log_handler_interface.h"

namespace qarn {

// Turns each record it receives into a crash-reporter breadcrumb, so that a
// crash report carries the log lines that led up to it.
class sentry_log_handler final : public qarn_log_handler_interface {
public:
	const char *get_name() const override { return "sentry_log"; }
	void log(const log_entry &entry, bool thread_running) override;
	json_ptr get_status() override;
};

} // namespace qarn
