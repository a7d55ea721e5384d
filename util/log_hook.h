#pragma once

// util/ lies below the log call, so the few records its helpers write are
// handed up through a hook that the log call installs when it is loaded.
// Until then, and in a program without the log call, they are dropped. Every
// such record carries the tag "corvo".

#include "util/ffl.h"
#include "util/ret_value.h"

#include <initializer_list>
#include <string>
#include <variant>

namespace qarn {

enum class util_log_severity { NOTICE, ERROR };

// A named value of a record, as the log call's key/value parts.
struct util_log_kv {
	const char *key;
	std::string value;
};

// The parts of one record, in order: literal and owned text, named values and
// results, as the log call keeps them.
using util_log_part = std::variant<const char *, std::string, util_log_kv, ret_t>;

using util_log_hook = void (*)(util_log_severity severity, const qarn_ffl &ffl,
			       std::initializer_list<util_log_part> parts);

// Null removes the hook.
void set_util_log_hook(util_log_hook hook) noexcept;

// Any thread.
void util_log(util_log_severity severity, const qarn_ffl &ffl, std::initializer_list<util_log_part> parts);

} // namespace qarn
