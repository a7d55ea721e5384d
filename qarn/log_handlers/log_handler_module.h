#pragma once

#include "qarn/log/log_handler_interface.h"
#include "qarn/module.h"

#include <memory>

namespace qarn {

class qarn_log_module_interface;

// A module whose whole job is one log handler: made and registered with the
// log module at qarn_init, withdrawn and destroyed at qarn_shutdown. Without
// a log module no handler is made.
class qarn_log_handler_module : public qarn_module_instance {
public:
	using qarn_module_instance::qarn_module_instance;
	~qarn_log_handler_module() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;

	qarn_log_handler_interface *get_handler() const noexcept { return handler.get(); }

protected:
	virtual std::unique_ptr<qarn_log_handler_interface> make_handler() = 0;

private:
	void withdraw();

	qarn_log_module_interface *log_module = nullptr;
	std::unique_ptr<qarn_log_handler_interface> handler;
};

// Module "syslog" (id 6): the system-log handler.
class qarn_syslog_log final : public qarn_log_handler_module {
public:
	qarn_syslog_log() : qarn_log_handler_module(MODULE_SYSLOG_LOG, "syslog") {}

protected:
	std::unique_ptr<qarn_log_handler_interface> make_handler() override;
};

// Module "sentry_log" (id 7): crash-report breadcrumbs.
class qarn_sentry_log final : public qarn_log_handler_module {
public:
	qarn_sentry_log() : qarn_log_handler_module(MODULE_SENTRY_LOG, "sentry_log") {}

protected:
	std::unique_ptr<qarn_log_handler_interface> make_handler() override;
};

extern const qarn_module_descriptor syslog_log_module_descriptor;
extern const qarn_module_descriptor sentry_log_module_descriptor;

} // namespace qarn
