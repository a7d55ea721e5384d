#pragma once

// The application framework's own modules: the task manager and the command
// registry.

#include "qarn/module.h"

namespace qarn {

void register_framework_modules(qarn_module_table &table);

} // namespace qarn
