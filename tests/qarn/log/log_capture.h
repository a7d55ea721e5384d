#pragma once

#include "qarn/log/log.h"

#include <array>
#include <memory>
#include <vector>

namespace qarn {

// Takes every record it is given.
class capture_logger final : public qarn_logger_interface {
public:
	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		entries.push_back(std::move(entry));
	}

	std::vector<std::unique_ptr<log_entry>> entries;
};

// Installs a logger and a set of masks for one test and puts the process's
// logging state back afterwards.
class scoped_log_state {
public:
	scoped_log_state(qarn_logger_interface &logger, uint64_t mask = ~uint64_t{0})
		: previous_logger_(global_log_state.logger.exchange(&logger))
	{
		restart_log_site_bounds();
		for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
			previous_masks_[s] = global_log_state.enabled_tags[s].exchange(mask);
	}

	~scoped_log_state()
	{
		global_log_state.logger.store(previous_logger_);
		for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
			global_log_state.enabled_tags[s].store(previous_masks_[s]);
	}

	scoped_log_state(const scoped_log_state &) = delete;
	scoped_log_state &operator=(const scoped_log_state &) = delete;

	void set_mask(log_severity severity, uint64_t mask)
	{
		global_log_state.enabled_tags[static_cast<size_t>(severity)].store(mask);
	}

private:
	qarn_logger_interface *previous_logger_;
	std::array<uint64_t, LOG_SEVERITY_COUNT> previous_masks_{};
};

} // namespace qarn
