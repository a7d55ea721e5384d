#include "qarn/crash_reporter.h"

#include "qarn/log/log_entry.h"
#include "util/panic.h"

#include <deque>
#include <mutex>

namespace qarn {
namespace {

// The transport and the reports come with the health and crash-reporting
// unit; until then the breadcrumbs are kept here and the panic line on
// standard error is the whole report.
struct breadcrumb_store {
	std::mutex mutex;
	std::deque<crash_breadcrumb> crumbs;

	void add(crash_breadcrumb crumb)
	{
		const std::lock_guard lock(mutex);
		crumbs.push_back(std::move(crumb));
		while (crumbs.size() > CRASH_BREADCRUMB_LIMIT)
			crumbs.pop_front();
	}
};

breadcrumb_store &store()
{
	// Never destroyed: a panic during exit still finds it.
	static breadcrumb_store *s = new breadcrumb_store;
	return *s;
}

// The panic routine sits below this unit and learns of it here, when the
// library is loaded.
const bool crash_reporter_installed = (set_panic_reporter(&qarn_sentry_panic), true);

} // namespace

void qarn_sentry_panic(const std::string &line)
{
	try {
		store().add({line, {}, {}});
	} catch (...) {
	}
}

void qarn_sentry_add_log_breadcrumb(const log_entry &entry)
{
	store().add({entry.to_text(), log_tags().name_of(entry.tags),
		     log_severity_report_names().name_of(entry.severity)});
}

std::vector<crash_breadcrumb> qarn_sentry_get_breadcrumbs()
{
	breadcrumb_store &s = store();
	const std::lock_guard lock(s.mutex);
	return {s.crumbs.begin(), s.crumbs.end()};
}

void qarn_sentry_set_shutdown_started()
{
}

void qarn_sentry_end_session()
{
}

} // namespace qarn
