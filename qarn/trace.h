#pragma once

// The trace profiler: while it is on, trace events are collected and written
// to one Chrome trace-event JSON file, which chrome://tracing and Perfetto
// open. Any thread; off by default, so a site costs one atomic load.

#include <cstdint>
#include <string>

namespace qarn {

// Starts writing into path; a profiler already on keeps its file.
void trace_start(const std::string &path);
// Writes the collected events to the file.
void trace_flush();
// Flushes, closes the file and turns the profiler off.
void trace_shutdown();
bool trace_is_active() noexcept;

// One event: phase "B"/"E" for a span on this thread, "S"/"F" for an
// asynchronous span matched by id, "M" for metadata. A null arg_name writes
// no argument.
void trace_event(const char *category, const std::string &name, char phase, uint64_t id = 0,
		 const char *arg_name = nullptr, const std::string &arg_value = {});

} // namespace qarn
