#include "qarn/registry/module_registry.h"

#include "qarn/framework_modules.h"
#include "qarn/log/handlers/log_modules.h"
#include "qarn/request/request_modules.h"

namespace qarn {

void register_modules(qarn_module_table &table)
{
	register_framework_modules(table);
	register_log_modules(table);
	register_request_modules(table);
}

} // namespace qarn
