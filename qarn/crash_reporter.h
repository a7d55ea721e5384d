#pragma once

#include "util/ffl.h"

#include <string_view>

namespace qarn {

struct log_entry;

// Reports a panic: a breadcrumb, the line "Panic: <message> at <place>" on
// standard error and an error-level event. Returns; the caller ends the process.
void qarn_sentry_panic(std::string_view message, qarn_ffl ffl);

// Adds a log record to the crash reporter's breadcrumbs.
void qarn_sentry_add_log_breadcrumb(const log_entry &entry);

// Tags the reports that follow with "shutdown_started" = "yes".
void qarn_sentry_set_shutdown_started();

// Ends the release-health session of this run.
void qarn_sentry_end_session();

} // namespace qarn
