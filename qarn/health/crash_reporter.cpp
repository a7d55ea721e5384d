#include "qarn/health/crash_reporter.h"

#include "qarn/log/log_entry.h"
#include "util/panic.h"

#include <deque>
#include <mutex>

namespace qarn {
namespace {

// The transport and the reports come with the health and crash-reporting
// unit; until then the breadcrumbs are kept here and the panic line on
// standard error is the whole report.
class breadcrumb_store final : public qarn_crash_reporter_interface {
public:
	void add(crash_breadcrumb crumb)
	{
		const std::lock_guard lock(mutex_);
		crumbs_.push_back(std::move(crumb));
		while (crumbs_.size() > CRASH_BREADCRUMB_LIMIT)
			crumbs_.pop_front();
	}

	std::vector<crash_breadcrumb> get()
	{
		const std::lock_guard lock(mutex_);
		return {crumbs_.begin(), crumbs_.end()};
	}

	void add_log_breadcrumb(const log_entry &entry) override
	{
		add({entry.to_text(), log_tags().name_of(entry.tags),
		     log_severity_report_names().name_of(entry.severity)});
	}

	void set_shutdown_started() override {}
	void end_session() override {}

private:
	std::mutex mutex_;
	std::deque<crash_breadcrumb> crumbs_;
};

breadcrumb_store &store()
{
	// Never destroyed: a panic during exit still finds it.
	static breadcrumb_store *s = new breadcrumb_store;
	return *s;
}

// The panic routine and the floors that call the crash reporter sit below
// this unit and learn of it here, when the library is loaded.
const bool crash_reporter_installed =
	(set_panic_reporter(&qarn_sentry_panic), install_crash_reporter(&store()), true);

} // namespace

void qarn_sentry_panic(const std::string &line)
{
	try {
		store().add({line, {}, {}});
	} catch (...) {
	}
}

std::vector<crash_breadcrumb> qarn_sentry_get_breadcrumbs()
{
	return store().get();
}

} // namespace qarn
