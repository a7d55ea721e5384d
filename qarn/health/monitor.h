#pragma once

// Threads: application thread only (its task runs on the application loop).
// Locks: none of its own.

#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"

namespace qarn {

class qarn_error_set_interface;

// Module "monitor" (id 29): of the health monitor only its task
// "monitor::clear_due_errors", which clears the device errors whose resolve
// deadline has passed.
class qarn_monitor final : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_MONITOR;
	static constexpr const char *CLEAR_DUE_ERRORS_TASK = "monitor::clear_due_errors";

	qarn_monitor();

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;

	// Clears every set error whose deadline lies before now; the full names
	// of those it cleared, joined by ", ".
	std::string clear_due_errors(time_point_ns now);

private:
	qarn_error_set_interface *errors_ = nullptr;
	const qarn_task_def clear_task_;
};

extern const qarn_module_descriptor monitor_module_descriptor;

} // namespace qarn
