#pragma once

// The failure every state service gives for a module it needs and does not
// have ("unable to get playback module" ...).

#include "util/ret_value.h"

namespace corvo_state {

[[nodiscard]] inline qarn::ret_t module_missing(const char *text, qarn::qarn_ffl ffl)
{
	return qarn::qarn_make_ret(qarn::FAIL_MODULE, ffl, text);
}

} // namespace corvo_state
