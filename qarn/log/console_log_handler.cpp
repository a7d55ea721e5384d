/*
 * Writes each log record to standard output as one line: time, severity, thread, tag and code
 * location, then the record's text. The helpers pick the colours and build the location for log().
 * Whether colours are used is settled once, in create_console_log_handler, and get_status reports
 * it.
 */
#include "qarn/log/console_log_handler.h"

#include "util/time.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <unistd.h>

namespace qarn {
namespace {

constexpr const char *CONSOLE_COLOR_RESET = "\x1b[0m";
constexpr const char *CONSOLE_COLOR_WHITE = "\x1b[37m";

const char *severity_color(log_severity severity)
{
	switch (severity) {
	case log_severity::DEBUG:
		return "\x1b[35m";
	case log_severity::INFO:
		return "\x1b[36m";
	case log_severity::WARN:
		return "\x1b[33m";
	case log_severity::ERROR:
		return "\x1b[31m";
	case log_severity::NOTICE:
	case log_severity::no_severity:
		break;
	}
	return CONSOLE_COLOR_WHITE;
}

const char *thread_color(std::string_view thread)
{
	if (thread == "corvo")
		return "\x1b[32m";
	if (thread == "request")
		return "\x1b[35m";
	return CONSOLE_COLOR_WHITE;
}

// 21 characters unless the name or line number is long: "log.cpp" and 42 give eight spaces,
// "log.cpp:42" and three spaces. A record without a file gives an empty text.
std::string location(const qarn_ffl &ffl)
{
	if (ffl.file == nullptr || *ffl.file == '\0')
		return {};
	return fmt::sprintf("%15s:%-5d", path_basename(ffl.file), ffl.line);
}

} // namespace

void console_log_handler::log(const log_entry &entry, bool)
{
	const std::string time = format_time_of_day_utc(entry.time);
	// Cut for display only; the colour is chosen by the full name. In the coloured line, 10 to 12
	// characters still overrun the 9-wide column and push the rest right.
	const std::string_view thread = std::string_view(entry.thread).substr(0, 12);
	const char *tag = log_tags().name_of(entry.tags).c_str();
	const char *severity = log_severity_names().name_of(entry.severity).c_str();

	std::string line;
	if (colors) {
		line = fmt::sprintf("%s %s %-6s %s %9s %s %-15s %-22s", time, severity_color(entry.severity),
				    severity, thread_color(entry.thread), thread, CONSOLE_COLOR_RESET, tag,
				    location(entry.ffl));
		line += entry.to_colored_text();
	} else {
		line = fmt::sprintf("%s %-5s %s %9s %-15s %-22s", time, severity, thread, tag,
				    location(entry.ffl), entry.to_text());
	}
	line += '\n';
	// A console that cannot be written to is no reason to lose the record
	// for the other handlers.
	std::fwrite(line.data(), 1, line.size(), stdout);
	// Flushed per record, so a line shows at once even when standard output is a buffered pipe or
	// file.
	std::fflush(stdout);
}

json_ptr console_log_handler::get_status()
{
	json_ptr status{json_object_new_object()};
	json_object_object_add(status.get(), "colors", json_object_new_boolean(colors));
	return status;
}

std::unique_ptr<console_log_handler> create_console_log_handler()
{
	return std::make_unique<console_log_handler>(isatty(STDOUT_FILENO) == 1);
}

} // namespace qarn
