/*
 * Adds the descriptors of the session, error and trouble modules to the caller's module table, in
 * that order.
 */
#include "qarn/session/session_modules.h"

#include "qarn/session/error_set.h"
#include "qarn/session/session.h"
#include "qarn/session/trouble.h"

namespace qarn {

void register_session_modules(qarn_module_table &table)
{
	qarn_register(table, session_module_descriptor);
	qarn_register(table, error_module_descriptor);
	qarn_register(table, trouble_module_descriptor);
}

} // namespace qarn
