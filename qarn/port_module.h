#pragma once

// Module "port" (id 32): the platform's share of start-up, the handler that
// announces a segmentation fault on standard error before the process ends.

#include "qarn/module.h"

namespace qarn {

class qarn_port final : public qarn_module_instance {
public:
	qarn_port() : qarn_module_instance(MODULE_PORT, "port") {}

	// Installs the segmentation-fault handler, which stays for the life of
	// the process.
	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
};

extern const qarn_module_descriptor port_module_descriptor;

} // namespace qarn
