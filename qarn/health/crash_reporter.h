#pragma once

#include "qarn/interfaces/crash_reporter_interface.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qarn {

// A crash-report breadcrumb: what led up to a report.
struct crash_breadcrumb {
	std::string message;
	// The tag name of a log record; empty for other breadcrumbs.
	std::string category;
	// "error", "warning", "info", "debug", "notice" or "no_severity"; empty
	// for other breadcrumbs.
	std::string level;
};

// The newest breadcrumbs the crash reporter keeps for its next report.
constexpr size_t CRASH_BREADCRUMB_LIMIT = 100;

// Reports a panic: the panic line becomes a breadcrumb and an error-level
// event. Installed as the panic routine's reporter when the library loads;
// returns, and the panic routine ends the process.
void qarn_sentry_panic(const std::string &line);

// The breadcrumbs held now, oldest first.
std::vector<crash_breadcrumb> qarn_sentry_get_breadcrumbs();

} // namespace qarn
