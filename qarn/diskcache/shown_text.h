#pragma once

#include "qarn/track/resource_key.h"

#include <string>
#include <string_view>

namespace qarn {

// A text as the disk cache's status views and delete log show it: the user
// name and password of any URL in it are dropped ("https://u:p@host/x" shows
// as "https://host/x"), and bytes that are not UTF-8 show as '?'. Track ids
// and reasons come from outside, and a view must neither leak a credential
// nor fail to serialise.
std::string shown_text(std::string_view text);

// The key with its cache key as shown_text shows it.
qarn_track_full_resource_key shown_key(const qarn_track_full_resource_key &key);

} // namespace qarn
