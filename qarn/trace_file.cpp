/*
 * Reduces a requested name to a plain file name, joins it to the configured log directory, starts
 * the profiler there and records two metadata events. Each failing step returns its own error
 * before the next one runs.
 */
#include "qarn/trace_file.h"

#include "qarn/config.h"
#include "qarn/log/log.h"
#include "qarn/trace.h"

#include <fmt/printf.h>

namespace qarn {

std::string trace_file_name(const std::string &name)
{
	// The name may come from outside: no separator, no way up, no control
	// character may reach the path.
	std::string file = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
	// Only the part after the last '/' gets here: "../../a b.json" ends as "a_b.json", and "logs/"
	// ends empty.
	for (char &c : file) {
		const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
				   c == '.' || c == '_' || c == '-';
		if (!plain)
			c = '_';
	}
	// Dots pass the filter above, so the two directory names need a test of their own.
	if (file == "." || file == "..")
		return {};
	return file;
}

ret_t start_trace_in_log_dir(const qarn_config &config, const std::string &name)
{
	const std::string file = trace_file_name(name);
	if (file.empty())
		return QARN_RET(FAIL_PARAM, "No usable trace file name in '%s'", name);
	const std::string dir = config.get_string("log_dir", nullptr);
	if (dir.empty())
		return QARN_RET(FAIL_NOT_READY, "No log_dir to write the trace '%s' into", file);
	const std::string path = dir + "/" + file;

	QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_string(fmt::sprintf("starting minitrace %s", path));
	trace_start(path);
	// trace_start returns nothing, so the flag is what tells a failed open.
	if (!trace_is_active())
		return QARN_RET(FAIL_OPEN_FILE, "The trace did not start into '%s'", path);
	trace_event("", "thread_name", 'M', 0, "name", "corvo");
	if (trace_is_active())
		trace_event("", "process_name", 'M', 0, "name", "corvo");
	return {};
}

} // namespace qarn
