#pragma once

#include <atomic>

namespace qarn {

struct log_entry;

// The crash reporter as the floors below it call it: the log records that
// become breadcrumbs, and the application's marks of its shutdown. The
// reporter lives above the request layer, which its reports travel through,
// and installs itself when it is loaded; until then, and in a program
// without it, the calls do nothing. Any thread.
class qarn_crash_reporter_interface {
public:
	virtual ~qarn_crash_reporter_interface() = default;

	virtual void add_log_breadcrumb(const log_entry &entry) = 0;
	virtual void set_shutdown_started() = 0;
	virtual void end_session() = 0;
};

// The installed reporter; it lives until the process ends.
inline std::atomic<qarn_crash_reporter_interface *> installed_crash_reporter{nullptr};

// Null removes it.
inline void install_crash_reporter(qarn_crash_reporter_interface *reporter) noexcept
{
	installed_crash_reporter.store(reporter);
}

// Adds a log record to the crash reporter's breadcrumbs.
inline void qarn_sentry_add_log_breadcrumb(const log_entry &entry)
{
	if (qarn_crash_reporter_interface *reporter = installed_crash_reporter.load())
		reporter->add_log_breadcrumb(entry);
}

// Tags the reports that follow with "shutdown_started" = "yes".
inline void qarn_sentry_set_shutdown_started()
{
	if (qarn_crash_reporter_interface *reporter = installed_crash_reporter.load())
		reporter->set_shutdown_started();
}

// Ends the release-health session of this run.
inline void qarn_sentry_end_session()
{
	if (qarn_crash_reporter_interface *reporter = installed_crash_reporter.load())
		reporter->end_session();
}

} // namespace qarn
