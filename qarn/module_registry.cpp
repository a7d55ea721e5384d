#include "qarn/log/file_log.h"
#include "qarn/log/log_handler_module.h"
#include "qarn/log/log_module.h"
#include "qarn/module.h"
#include "qarn/session.h"

namespace qarn {

void register_modules(qarn_module_table &table)
{
	qarn_register(table, session_module_descriptor);
	qarn_register(table, log_module_descriptor);
	qarn_register(table, file_log_module_descriptor);
	qarn_register(table, syslog_log_module_descriptor);
	qarn_register(table, sentry_log_module_descriptor);
}

} // namespace qarn
