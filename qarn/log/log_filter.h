#pragma once

#include "qarn/log/log_tags.h"
#include "util/json_ptr.h"

#include <cstdint>
#include <string_view>

namespace qarn {

// The lowest severity that a "logfilter" setting enables for one handler and
// tag: "true" in the tag's "_full" key enables everything (DEBUG), "true" as
// the value INFO and above, a short severity name ("debug", "info",
// "notice", "warn", "err") that severity and every higher number. Anything
// else, the empty text of an absent key included, gives no_severity: nothing.
log_severity log_filter_threshold(std::string_view value, std::string_view full) noexcept;

// One text per set bit, lowest first: the tag's name, or "1 << n" for a bit
// that no tag owns.
json_ptr tag_mask_to_json(uint64_t mask);

} // namespace qarn
