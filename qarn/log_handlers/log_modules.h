#pragma once

// The modules of logging: the log module with the thread "log", and the
// modules of its file, upload, syslog and breadcrumb handlers.

#include "qarn/module.h"

namespace qarn {

void register_log_modules(qarn_module_table &table);

} // namespace qarn
