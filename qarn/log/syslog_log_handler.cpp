/*
 * Formats each record into one fixed-column line and passes it to syslog at a level mapped from
 * its severity, keeping no state between records.
 */
#include "qarn/log/syslog_log_handler.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <syslog.h>

namespace qarn {

int syslog_level(log_severity severity) noexcept
{
	switch (severity) {
	case log_severity::WARN:
		return LOG_WARNING;
	case log_severity::ERROR:
		return LOG_ERR;
	default:
		return LOG_NOTICE;
	}
}

std::string syslog_line(const log_entry &entry)
{
	const char *file = path_basename(entry.ffl.file);
	// The name takes exactly 18 columns, padded or cut, and the number at least 4: "main.cpp" at 7
	// gives ten spaces, then "main.cpp:7" and three spaces.
	const std::string place = fmt::sprintf("%18.18s:%-4d", file != nullptr ? file : "", entry.ffl.line);
	return fmt::sprintf("%8s %12s %20s %s", entry.thread, log_tags().name_of(entry.tags), place,
			    entry.to_text());
}

void syslog_log_handler::log(const log_entry &entry, bool)
{
	// The line goes in as an argument, never as the format.
	syslog(syslog_level(entry.severity), "%s", syslog_line(entry).c_str());
}

json_ptr syslog_log_handler::get_status()
{
	json_ptr status{json_object_new_object()};
	json_object_object_add(status.get(), "syslog", json_object_new_boolean(true));
	return status;
}

} // namespace qarn
