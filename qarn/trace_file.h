#pragma once

// Where the trace profiler writes when a command or the start-up settings
// turn it on: a file of the log directory, whatever name it was given.

#include "util/ret_value.h"

#include <string>

namespace qarn {

class qarn_config;

// The file name the trace is written under: the last part of name, every
// character but letters, digits, '.', '_' and '-' replaced by '_'. Empty
// when nothing usable is left ("", ".", "..").
std::string trace_file_name(const std::string &name);

// Starts the trace profiler into the sanitised name under the configured
// "log_dir" and writes its "thread_name" and "process_name" metadata.
// FAIL_PARAM for a name with nothing usable, FAIL_NOT_READY without a log
// directory, FAIL_OPEN_FILE when the profiler could not open its file.
[[nodiscard]] ret_t start_trace_in_log_dir(const qarn_config &config, const std::string &name);

} // namespace qarn
