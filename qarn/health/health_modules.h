#pragma once

// The metric collector.

#include "qarn/module.h"

namespace qarn {

void register_health_modules(qarn_module_table &table);

} // namespace qarn
