#pragma once

// Threads: application thread only.
// Locks: none of its own.

#include "qarn/health/crash_reporter.h"
#include "qarn/module.h"

#include <memory>
#include <string>

namespace qarn {

class qarn_log_buffer_interface;

// Module "exception_handler" (id 0): sets the crash reporter up when
// "exception_handler.enabled" is on, keeps its tags in step with the sound
// zone and stops its sending when shutdown starts. Its command
// "send_sentry_event" sends a test event.
class qarn_exception_handler final : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_EXCEPTION_HANDLER;

	qarn_exception_handler();
	~qarn_exception_handler() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_post_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;

	bool has_crash_reporter() const noexcept { return reporter_ != nullptr; }

	// The log buffer, oldest record first, one tab-separated line each, to
	// "<prefix>_<time>.dmp.txt" in the working directory; nothing without a
	// log buffer.
	[[nodiscard]] ret_t dump_log();
	// The JSON view of every module slot to "<prefix>_<time>.dmp.json".
	[[nodiscard]] ret_t dump_modules_json();

	// The dumps' name prefix: "unnamed" until the session is loaded or
	// authentication completes, then the kind and id of the device and the
	// build, with nothing but letters, digits, ".", "_" and "-".
	const std::string &name_prefix() const noexcept { return prefix_; }

private:
	void rebuild_prefix();
	std::string dump_name(const char *suffix) const;

	qarn_application *app_ = nullptr;
	qarn_log_buffer_interface *log_buffer_ = nullptr;
	std::string prefix_ = "unnamed";
	sentry_peers peers_;
	std::unique_ptr<qarn_sentry_context> reporter_;
};

extern const qarn_module_descriptor exception_handler_module_descriptor;

} // namespace qarn
