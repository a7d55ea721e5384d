#include "qarn/module.h"
#include "qarn/session.h"

namespace qarn {

void register_modules(qarn_module_table &table)
{
	qarn_register(table, session_module_descriptor);
}

} // namespace qarn
