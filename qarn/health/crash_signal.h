#pragma once

// Threads: the report of a fatal signal is written inside the signal
// handler, on the thread that faulted; the updates come from any thread.
// Locks: one writer lock orders the updates; the handler takes no lock and
// reads each text through its own sequence count, skipping a torn one.

#include <csignal>
#include <string>
#include <string_view>

namespace qarn {

// A fatal signal leaves its report as an envelope file that the next start
// sends. Everything a report holds but the stack, the signal and the time
// is formatted here while the process is well; the handler only copies
// those texts, formats numbers into fixed buffers and calls mkdir, open,
// write, fsync and close: no allocation, no lock, no stdio.

// The signals a report is filed for.
inline constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Reports go to dir, under the event id given; the handlers are installed
// the first time, and the handlers found then run after each report. A
// path too long for the handler's buffer, or an empty one, files nothing.
void arm_fatal_signal_reports(const std::string &dir, const std::string &event_id);
// From now on a signal files nothing; the handlers stay and pass it on.
void disarm_fatal_signal_reports();

// The event's members that come from the scope, as JSON members without
// the braces ("release":..,"tags":{..}). A text longer than the buffer is
// refused (false) and the one before stays.
bool set_fatal_signal_scope(std::string_view members);
// A breadcrumb object; the newest ones go into the report, oldest first.
bool add_fatal_signal_breadcrumb(std::string_view object);
// The session update a crash sends, without its closing brace: the handler
// adds the time. Empty: the report carries no session.
bool set_fatal_signal_session(std::string_view open_object);

// The process's failure was reported already (a panic ends in a fault): a
// signal after it files nothing more.
void mark_fatal_report_filed() noexcept;

// The longest breadcrumb object the report keeps.
inline constexpr size_t FATAL_BREADCRUMB_BYTES = 512;

} // namespace qarn
