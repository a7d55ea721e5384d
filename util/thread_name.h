#pragma once

#include <string>

namespace qarn {

// The calling thread's name as the kernel keeps it; empty when unreadable.
// Once the thread was named through this unit the name comes from memory.
std::string get_thread_name();

// Names the calling thread (the kernel keeps the first 15 bytes) and records
// the name for the trace recorder when it runs.
void set_thread_name(const std::string &name);

// Names the calling thread without a trace event.
void set_os_thread_name(const std::string &name);

// Accepted for every value; the platform offers nothing to change.
void set_thread_priority(int priority);

// With true, runs the process-wide thread-exit callback when one is installed.
void thread_exit_hook(bool library_thread_ending);

} // namespace qarn
