#pragma once

// The modules of the request layer: the request manager and the per-host
// error statistics (circuit breaker).

#include "qarn/module.h"

namespace qarn {

void register_request_modules(qarn_module_table &table);

} // namespace qarn
