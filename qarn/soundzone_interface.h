#pragma once

#include "qarn/module.h"

#include <string>

namespace qarn {

// The sound-zone module (id 8) as the request layer reaches it; every text is
// empty while none is set. Any thread.
class qarn_soundzone_interface : public qarn_module_instance {
public:
	using qarn_module_instance::qarn_module_instance;

	virtual std::string get_soundzone_id() = 0;
	virtual std::string get_location_id() = 0;
	virtual std::string get_account_id() = 0;
	virtual std::string get_device_id() = 0;
};

} // namespace qarn
