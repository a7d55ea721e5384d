#pragma once

// The trace profiler: while it is on, trace events are collected and written
// to one Chrome trace-event JSON file, which chrome://tracing and Perfetto
// open. Any thread; off by default, so a site costs one atomic load.

#include "util/clock.h"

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

// A span of this thread, recorded as one complete event (phase "X") when it
// ends, and only when the profiler was on at its start and the span lasted
// at least MIN_DURATION: the many short ones would bury the slow ones.
// category is the source file of the operation, name the operation's.
class trace_scope {
public:
	static constexpr duration_ns MIN_DURATION = NS_PER_MS;

	trace_scope(const char *category, const char *name) noexcept;
	~trace_scope();
	trace_scope(const trace_scope &) = delete;
	trace_scope &operator=(const trace_scope &) = delete;

private:
	const char *category_;
	const char *name_;
	// Steady clock at the start; 0 while the profiler is off.
	time_point_ns start_ = 0;
};

} // namespace qarn
