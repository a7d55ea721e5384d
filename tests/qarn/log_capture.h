#pragma once

// Collects the log records written while it lives, from every thread.

#include "qarn/log/log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::test {

struct captured_record {
	log_tag tags;
	log_severity severity;
	std::string text;
	std::string thread;
	std::vector<ret_t> rets;
};

class log_capture final : public qarn_logger_interface {
public:
	log_capture() : previous_(global_log_state.logger.exchange(this)) {}
	~log_capture() override { global_log_state.logger.store(previous_); }

	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		captured_record record{entry->tags, entry->severity, entry->to_text(), entry->thread, {}};
		for (const log_part &part : entry->parts)
			if (const ret_t *ret = std::get_if<ret_t>(&part))
				record.rets.push_back(*ret);
		std::lock_guard lock(mutex_);
		records_.push_back(std::move(record));
		entry.reset();
	}

	std::vector<captured_record> records() const
	{
		std::lock_guard lock(mutex_);
		return records_;
	}

	// Records whose text contains the fragment.
	std::vector<captured_record> find(const std::string &fragment) const
	{
		std::vector<captured_record> found;
		for (auto &record : records())
			if (record.text.find(fragment) != std::string::npos)
				found.push_back(record);
		return found;
	}

	size_t count(const std::string &fragment) const { return find(fragment).size(); }

	void clear()
	{
		std::lock_guard lock(mutex_);
		records_.clear();
	}

private:
	qarn_logger_interface *previous_;
	mutable std::mutex mutex_;
	std::vector<captured_record> records_;
};

} // namespace qarn::test
