#pragma once

#include "qarn/interfaces/module_id.h"

namespace qarn {

// The cache cleaner (id 28) as the floors below it reach it. Application
// loop only.
class qarn_clean_interface {
public:
	static constexpr module_id module_slot = MODULE_CLEAN;
	virtual ~qarn_clean_interface() = default;

	// Asks for a clean run soon; nothing before the cleaner has started.
	virtual void request_clean() = 0;
};

} // namespace qarn
