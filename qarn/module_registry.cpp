/*
 * Fills the descriptor table with the sixteen modules named here. A descriptor lands in the slot
 * of its own id, so the order of the calls does not decide where it ends up.
 */
#include "qarn/cmd.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/dsp/dsp.h"
#include "qarn/error_set.h"
#include "qarn/log/file_log.h"
#include "qarn/log/log_handler_module.h"
#include "qarn/log/log_module.h"
#include "qarn/log/logcenter_log.h"
#include "qarn/metric_collector.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/request/request_manager.h"
#include "qarn/session.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"

namespace qarn {

// Expects a table as make_module_table returns it. Calling this twice on one table, or listing two
// descriptors with one id, ends in the panic of qarn_register, and an id of MODULE_COUNT or more
// makes it throw.
void register_modules(qarn_module_table &table)
{
	qarn_register(table, session_module_descriptor);
	qarn_register(table, timezone_module_descriptor);
	qarn_register(table, log_module_descriptor);
	qarn_register(table, file_log_module_descriptor);
	qarn_register(table, logcenter_log_module_descriptor);
	qarn_register(table, syslog_log_module_descriptor);
	qarn_register(table, sentry_log_module_descriptor);
	qarn_register(table, error_module_descriptor);
	qarn_register(table, diskcache_module_descriptor);
	qarn_register(table, timeline_module_descriptor);
	qarn_register(table, task_manager_module_descriptor);
	qarn_register(table, cmd_module_descriptor);
	qarn_register(table, dsp_module_descriptor);
	qarn_register(table, metric_collector_module_descriptor);
	qarn_register(table, request_manager_module_descriptor);
	qarn_register(table, circuit_breaker_module_descriptor);
}

} // namespace qarn
