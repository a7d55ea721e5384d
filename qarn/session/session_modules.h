#pragma once

// The session with the configuration, the device error set and the troubles.

#include "qarn/module.h"

namespace qarn {

void register_session_modules(qarn_module_table &table);

} // namespace qarn
