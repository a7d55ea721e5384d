#include "tests/support/captured_log.h"

#include <array>
#include <mutex>

namespace qarn::test {

// The logger installed while any capture lives. It is never destroyed, so a
// thread that loaded the logger pointer just before the last capture ended
// still calls into a live object; such late records are dropped.
struct captured_log::router final : qarn_logger_interface {
	std::mutex mutex;
	std::vector<captured_log *> active;
	qarn_logger_interface *previous = nullptr;
	std::array<uint64_t, LOG_SEVERITY_COUNT> saved_masks{};

	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		const std::lock_guard lock{mutex};
		if (active.empty())
			return;
		active.back()->records_.push_back({entry->tags, entry->severity, entry->to_text(), entry->ffl});
		entry.reset();
	}

	static router &instance()
	{
		static router *r = new router;
		return *r;
	}
};

captured_log::captured_log()
{
	router &r = router::instance();
	const std::lock_guard lock{r.mutex};
	if (r.active.empty()) {
		for (size_t i = 0; i < LOG_SEVERITY_COUNT; ++i)
			r.saved_masks[i] = global_log_state.enabled_tags[i].exchange(~uint64_t{0});
		r.previous = global_log_state.logger.exchange(&r);
	}
	r.active.push_back(this);
	// A test's records are its own, whatever the tests before it wrote.
	restart_log_site_bounds();
}

captured_log::~captured_log()
{
	router &r = router::instance();
	const std::lock_guard lock{r.mutex};
	std::erase(r.active, this);
	if (!r.active.empty())
		return;
	global_log_state.logger.store(r.previous);
	for (size_t i = 0; i < LOG_SEVERITY_COUNT; ++i)
		global_log_state.enabled_tags[i].store(r.saved_masks[i]);
}

std::vector<captured_log::record> captured_log::records()
{
	const std::lock_guard lock{router::instance().mutex};
	return records_;
}

std::vector<std::string> captured_log::texts(log_tag tag, log_severity severity)
{
	std::vector<std::string> out;
	for (const record &r : records())
		if (r.tags == tag && r.severity == severity)
			out.push_back(r.text);
	return out;
}

void captured_log::clear()
{
	const std::lock_guard lock{router::instance().mutex};
	records_.clear();
	restart_log_site_bounds();
}

} // namespace qarn::test
