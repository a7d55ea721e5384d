#include "qarn/request/request_modules.h"

#include "qarn/request/circuit_breaker.h"
#include "qarn/request/request_manager.h"

namespace qarn {

void register_request_modules(qarn_module_table &table)
{
	qarn_register(table, request_manager_module_descriptor);
	qarn_register(table, circuit_breaker_module_descriptor);
}

} // namespace qarn
