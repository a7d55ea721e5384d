#pragma once

// A log handler that keeps what the log thread gives it, and a small
// application with the session and log modules for tests of the log module.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/log/log_handler_interface.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/session/session.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::test {

class recording_handler final : public qarn_log_handler_interface {
public:
	struct record {
		log_tag tags;
		log_severity severity;
		std::string text;
		std::string thread;
		qarn_ffl ffl;
	};

	explicit recording_handler(std::string name) : name_(std::move(name)) {}

	const char *get_name() const override { return name_.c_str(); }

	void log(const log_entry &entry, bool) override
	{
		const std::lock_guard lock(mutex_);
		records_.push_back({entry.tags, entry.severity, entry.to_text(), entry.thread, entry.ffl});
		changed_.notify_all();
	}

	json_ptr get_status() override { return nullptr; }

	std::vector<record> records()
	{
		const std::lock_guard lock(mutex_);
		return records_;
	}

	std::vector<std::string> texts()
	{
		std::vector<std::string> out;
		for (const record &r : records())
			out.push_back(r.text);
		return out;
	}

	// Waits until a record with this text arrived. The limit only keeps a
	// broken build from hanging; nothing is measured.
	bool wait_for_text(const std::string &text)
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
			for (const record &r : records_)
				if (r.text == text)
					return true;
			return false;
		});
	}

	void clear()
	{
		const std::lock_guard lock(mutex_);
		records_.clear();
	}

private:
	std::string name_;
	std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<record> records_;
};

// Tests set every filter they rely on themselves.
inline void clear_default_filters(qarn_config &config)
{
	config.set_value(config_level::DEFAULT, json_ptr{json_object_new_object()}, "logfilter", nullptr);
}

// Puts the published masks back as they were, for the tests that follow in
// the same process.
class mask_guard {
public:
	mask_guard()
	{
		for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
			saved_[s] = global_log_state.enabled_tags[s].load();
	}
	~mask_guard()
	{
		for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
			global_log_state.enabled_tags[s].store(saved_[s]);
	}
	mask_guard(const mask_guard &) = delete;
	mask_guard &operator=(const mask_guard &) = delete;

private:
	std::array<uint64_t, LOG_SEVERITY_COUNT> saved_{};
};

// The session module (for the configuration) and the log module, whose
// initial handler is a recording handler named "console". No filter is set.
struct log_app {
	// The test thread is the application thread of this unstarted application.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	mask_guard masks;
	recording_handler *console = nullptr;
	std::unique_ptr<qarn_application> app;

	log_app()
	{
		qarn_application_setup setup;
		qarn_register(setup.modules, session_module_descriptor);
		qarn_register(setup.modules, log_module_descriptor);
		setup.log_handler_factory = [this](qarn_application *app) {
			clear_default_filters(app->get_config());
			auto handler = std::make_unique<recording_handler>("console");
			console = handler.get();
			return handler;
		};
		app = new_application(setup);
	}

	qarn_log_module &module() { return *app->find<qarn_log_module>(); }
	qarn_config &config() { return app->get_config(); }

	void set_filter(const char *handler, const char *tag, const std::string &value)
	{
		config().set_string(config_level::RUNTIME, value, "logfilter", handler, tag, nullptr);
	}

	// As the configuration reports a changed key.
	void config_changed(const std::string &key)
	{
		ASSERT_FALSE(module().qarn_event_handler(
			app.get(), qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{key}}));
	}

	void init() { ASSERT_FALSE(module().qarn_init(app.get())); }
};

} // namespace qarn::test
