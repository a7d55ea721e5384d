/*
 * Ties the life of one log handler to that of a module: init has the subclass make it and
 * registers it, shutdown or destruction withdraws it. The concrete modules differ in the handler
 * they make.
 */
#include "qarn/log_handlers/log_handler_module.h"

#include "qarn/app.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/log_handlers/sentry_log_handler.h"
#include "qarn/log/syslog_log_handler.h"

namespace qarn {
namespace {

template <typename Module>
[[nodiscard]] ret_t make_log_handler_module(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<Module>();
	return {};
}

} // namespace

const qarn_module_descriptor syslog_log_module_descriptor{"syslog_log", MODULE_SYSLOG_LOG,
							  make_log_handler_module<qarn_syslog_log>};
const qarn_module_descriptor sentry_log_module_descriptor{"sentry_log", MODULE_SENTRY_LOG,
							  make_log_handler_module<qarn_sentry_log>};

qarn_log_handler_module::~qarn_log_handler_module()
{
	// The log module (a lower id) is destroyed after this one, so a handler
	// that was never shut down is still withdrawn before it goes.
	withdraw();
}

void qarn_log_handler_module::withdraw()
{
	// Withdrawn before it is freed, as the log module keeps a bare pointer. A repeated call finds
	// handler null and does nothing, so shutdown followed by the destructor removes it once.
	if (handler && log_module != nullptr)
		log_module->remove_log_handler(handler.get());
	handler.reset();
}

ret_t qarn_log_handler_module::qarn_init(qarn_application *app)
{
	// A repeated init must release the earlier handler through the log module it was registered
	// with, before that pointer is replaced.
	withdraw();
	log_module = app != nullptr ? app->find<qarn_log_module_interface>() : nullptr;
	if (log_module == nullptr)
		return {};
	handler = make_handler();
	log_module->add_log_handler(handler.get());
	return {};
}

ret_t qarn_log_handler_module::qarn_shutdown(qarn_application *)
{
	withdraw();
	return {};
}

std::unique_ptr<qarn_log_handler_interface> qarn_syslog_log::make_handler()
{
	return std::make_unique<syslog_log_handler>();
}

std::unique_ptr<qarn_log_handler_interface> qarn_sentry_log::make_handler()
{
	return std::make_unique<sentry_log_handler>();
}

} // namespace qarn
