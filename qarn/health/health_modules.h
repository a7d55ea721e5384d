#pragma once

// The metric collector, and of the health monitor its clearing of device
// errors whose deadline has passed.

#include "qarn/module.h"

namespace qarn {

void register_health_modules(qarn_module_table &table);

} // namespace qarn
