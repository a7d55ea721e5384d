#pragma once

// The session with the configuration, and the device error set.

#include "qarn/module.h"

namespace qarn {

void register_session_modules(qarn_module_table &table);

} // namespace qarn
