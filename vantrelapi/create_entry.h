#pragma once

// The create entries of every table: the record checks, then the context.

#include "vantrelapi/host_config.h"
#include "vantrelapi/vantrel_context.h"

#include <cstdio>

namespace qarn {

// Nothing is made for a null out-pointer or a record that fails its checks;
// *out is left as it was then.
inline int32_t create_entry(host_config config, vantrel **out)
{
	if (out == nullptr) {
		std::printf("No place for the context: the out pointer is null.\n");
		return VANTREL_CREATE_NO_OUT_POINTER;
	}
	const int32_t checked = check_host_config(config, stdout);
	std::fflush(stdout);
	if (checked != VANTREL_CREATE_OK)
		return checked;
	return create_context(std::move(config), out);
}

} // namespace qarn
