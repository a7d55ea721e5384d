#include "qarn/crash_reporter.h"

#include <fmt/printf.h>

#include <cstdio>

namespace qarn {

// The crash reporter's transport and breadcrumb store come with the health
// and crash-reporting unit; until it runs, the panic line on standard error
// is the whole report.
void qarn_sentry_panic(std::string_view message, qarn_ffl ffl)
{
	const std::string text = fmt::sprintf("Panic: %s at %s", std::string(message), ffl.to_string());
	std::fputs(text.c_str(), stderr);
	std::fputc('\n', stderr);
	std::fflush(stderr);
}

void qarn_sentry_add_log_breadcrumb(const log_entry &)
{
}

void qarn_sentry_set_shutdown_started()
{
}

void qarn_sentry_end_session()
{
}

} // namespace qarn
