#pragma once

#include "qarn/log/log.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

// Takes over as the process logger for its lifetime and keeps every record,
// with every tag enabled at every severity unless a test narrows it.
class capture_logger final : public qarn_logger_interface {
public:
	capture_logger() : previous_(global_log_state.logger.exchange(this))
	{
		for (size_t i = 0; i < saved_masks_.size(); ++i)
			saved_masks_[i] = global_log_state.enabled_tags[i].exchange(~uint64_t{0});
	}

	~capture_logger() override
	{
		global_log_state.logger.store(previous_);
		for (size_t i = 0; i < saved_masks_.size(); ++i)
			global_log_state.enabled_tags[i].store(saved_masks_[i]);
	}

	capture_logger(const capture_logger &) = delete;
	capture_logger &operator=(const capture_logger &) = delete;

	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		entries.push_back(std::move(entry));
	}

	static void set_enabled(log_severity severity, uint64_t mask)
	{
		global_log_state.enabled_tags[static_cast<size_t>(severity)].store(mask);
	}

	std::vector<std::string> texts() const
	{
		std::vector<std::string> out;
		for (const auto &entry : entries)
			out.push_back(entry->to_text());
		return out;
	}

	std::vector<std::unique_ptr<log_entry>> entries;

private:
	qarn_logger_interface *previous_;
	std::array<uint64_t, LOG_SEVERITY_COUNT> saved_masks_{};
};

} // namespace qarn::test
