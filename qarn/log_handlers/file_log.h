#pragma once

#include "qarn/log_handlers/file_log_handler.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"

#include <memory>

namespace qarn {

class qarn_cmd_interface;
class qarn_log_module_interface;
class qarn_session_interface;

// Module "file_log" (id 4): file logging is on exactly while "log_dir" is
// set. It then owns the gzip file handler, registered with the log module,
// and the task "log::dir_clean" that keeps the directory within
// "log-keep-days" and "log-max-mb". Its command "log_copy" copies the
// directory elsewhere.
class qarn_file_log final : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_FILE_LOG;
	static constexpr const char *CLEANER_TASK = "log::dir_clean";
	static constexpr duration_ns CLEANER_PERIOD = 120 * NS_PER_SEC;
	static constexpr duration_ns CLEANER_FIRST_DELAY = 30 * NS_PER_SEC;

	qarn_file_log();
	~qarn_file_log() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;

	file_log_handler *get_handler() const noexcept { return handler.get(); }

	// The cleaner task's body: the directory against the current settings.
	[[nodiscard]] ret_t clean(time_point_ns now);
	// The command "log_copy".
	[[nodiscard]] ret_t copy_logs(const std::string &dest_dir);

private:
	// Brings the handler and the cleaner task in line with "log_dir".
	void update_logdir();
	void switch_off();

	qarn_session_interface *config_module = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	qarn_log_module_interface *log_module = nullptr;
	std::unique_ptr<file_log_handler> handler;
	const qarn_task_def cleaner_task;
};

extern const qarn_module_descriptor file_log_module_descriptor;

} // namespace qarn
