#pragma once

#include "util/ret_value.h"

#include <cstdint>
#include <string>

namespace qarn {

// A finished prefetch: its result and the bytes fetched (-1 when none);
// etag, set when the download succeeded, is the content service's entity
// tag of what was stored, which the track database keeps.
struct prefetch_outcome {
	ret_t result;
	int64_t total_size = -1;
	std::string etag;
};

} // namespace qarn
