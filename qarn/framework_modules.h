#pragma once

// The application framework's own modules: the session with the
// configuration, the device error set, the task manager, the command
// registry and the metric collector.

#include "qarn/module.h"

namespace qarn {

void register_framework_modules(qarn_module_table &table);

} // namespace qarn
