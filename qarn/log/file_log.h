#pragma once

#include "qarn/log/file_log_handler.h"
#include "qarn/module.h"

#include <memory>

namespace qarn {

class qarn_log_module_interface;
class qarn_session;

// Module "file_log" (id 4): file logging is on exactly while "log_dir" is
// set. It then owns the gzip file handler, registered with the log module.
class qarn_file_log final : public qarn_module_instance {
public:
	qarn_file_log();
	~qarn_file_log() override;

	ret_t qarn_init(qarn_application *app) override;
	ret_t qarn_shutdown(qarn_application *app) override;
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;

	file_log_handler *get_handler() const noexcept { return handler.get(); }

private:
	// Brings the handler in line with "log_dir".
	void update_logdir();
	void switch_off();

	qarn_session *config_module = nullptr;
	qarn_log_module_interface *log_module = nullptr;
	std::unique_ptr<file_log_handler> handler;
};

extern const qarn_module_descriptor file_log_module_descriptor;

} // namespace qarn
