#pragma once

// The built-in modules of the player, from every floor of the library.

#include "qarn/module.h"

namespace qarn {

void register_modules(qarn_module_table &table);

} // namespace qarn
