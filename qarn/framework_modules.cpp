/*
 * Registers the task manager's descriptor before the command module's in the given table.
 */
#include "qarn/framework_modules.h"

#include "qarn/cmd.h"
#include "qarn/qarn_task_manager.h"

namespace qarn {

void register_framework_modules(qarn_module_table &table)
{
	qarn_register(table, task_manager_module_descriptor);
	qarn_register(table, cmd_module_descriptor);
}

} // namespace qarn
