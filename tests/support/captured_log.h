#pragma once

// Takes over as the process logger for one test and keeps every record, with
// every tag and severity enabled; restores the previous logger afterwards.

#include "qarn/log/log.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::test {

class captured_log final : public qarn_logger_interface {
public:
	struct record {
		log_tag tags;
		log_severity severity;
		std::string text;
		qarn_ffl ffl;
	};

	captured_log()
	{
		for (size_t i = 0; i < LOG_SEVERITY_COUNT; ++i)
			saved_masks_[i] = global_log_state.enabled_tags[i].exchange(~uint64_t{0});
		previous_ = global_log_state.logger.exchange(this);
	}

	~captured_log() override
	{
		global_log_state.logger.store(previous_);
		for (size_t i = 0; i < LOG_SEVERITY_COUNT; ++i)
			global_log_state.enabled_tags[i].store(saved_masks_[i]);
	}

	captured_log(const captured_log &) = delete;
	captured_log &operator=(const captured_log &) = delete;

	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		const std::lock_guard lock{mutex_};
		records_.push_back({entry->tags, entry->severity, entry->to_text(), entry->ffl});
		entry.reset();
	}

	std::vector<record> records()
	{
		const std::lock_guard lock{mutex_};
		return records_;
	}

	// The texts of the records of one tag and severity, in order.
	std::vector<std::string> texts(log_tag tag, log_severity severity)
	{
		std::vector<std::string> out;
		for (const record &r : records())
			if (r.tags == tag && r.severity == severity)
				out.push_back(r.text);
		return out;
	}

	void clear()
	{
		const std::lock_guard lock{mutex_};
		records_.clear();
	}

private:
	qarn_logger_interface *previous_ = nullptr;
	std::array<uint64_t, LOG_SEVERITY_COUNT> saved_masks_{};
	std::mutex mutex_;
	std::vector<record> records_;
};

} // namespace qarn::test
