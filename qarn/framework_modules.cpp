#include "qarn/framework_modules.h"

#include "qarn/cmd.h"
#include "qarn/error_set.h"
#include "qarn/metric_collector.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/session.h"

namespace qarn {

void register_framework_modules(qarn_module_table &table)
{
	qarn_register(table, session_module_descriptor);
	qarn_register(table, error_module_descriptor);
	qarn_register(table, task_manager_module_descriptor);
	qarn_register(table, cmd_module_descriptor);
	qarn_register(table, metric_collector_module_descriptor);
}

} // namespace qarn
