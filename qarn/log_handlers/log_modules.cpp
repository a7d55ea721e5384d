#include "qarn/log_handlers/log_modules.h"

#include "qarn/log_handlers/file_log.h"
#include "qarn/log_handlers/log_handler_module.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/log_handlers/logcenter_log.h"

namespace qarn {

void register_log_modules(qarn_module_table &table)
{
	qarn_register(table, log_module_descriptor);
	qarn_register(table, file_log_module_descriptor);
	qarn_register(table, logcenter_log_module_descriptor);
	qarn_register(table, syslog_log_module_descriptor);
	qarn_register(table, sentry_log_module_descriptor);
}

} // namespace qarn
