#pragma once

#include "qarn/log/log_entry.h"
#include "util/json_ptr.h"

namespace qarn {

// Records of these tags (request, socket, http, dns, http-curl) are never
// uploaded: uploading them would log the upload itself.
log_tag logcenter_excluded_tags() noexcept;

// The record as the back end's log service takes it: "template" (the text
// with each value replaced by "<key>"), "log_details" (the values by key,
// "err" for a result), "log", "log_level", "log_category", "thread",
// "source" and "time_utc".
json_ptr make_logcenter_record(const log_entry &entry);

} // namespace qarn
