#pragma once

#include "qarn/module.h"
#include "util/ret_value.h"

namespace qarn {

// The cleaner (module "clean", id 28) as the track database reaches it, on
// the application loop.
class qarn_clean_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_CLEAN;
	using qarn_module_instance::qarn_module_instance;

	// Removes the cached audio files (and, with wipe_images, the album
	// images); a dry run only reports what it would remove.
	[[nodiscard]] virtual ret_t wipe(bool dry_run, bool wipe_images) = 0;
};

} // namespace qarn
