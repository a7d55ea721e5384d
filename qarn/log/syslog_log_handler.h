#pragma once

#include "qarn/log/log_handler_interface.h"

#include <string>

namespace qarn {

// One system-log line per record, with the C library's default identity and
// facility (the handler never calls openlog).
class syslog_log_handler final : public qarn_log_handler_interface {
public:
	const char *get_name() const override { return "syslog"; }
	void log(const log_entry &entry, bool thread_running) override;
	json_ptr get_status() override;
};

// The system-log level of a severity: WARN and ERROR keep theirs, the others
// are all LOG_NOTICE.
int syslog_level(log_severity severity) noexcept;

// The line as the handler writes it: thread, tag, place and text.
std::string syslog_line(const log_entry &entry);

} // namespace qarn
