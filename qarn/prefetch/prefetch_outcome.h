#pragma once

#include "util/ret_value.h"

#include <cstdint>

namespace qarn {

// A finished prefetch: its result and the bytes fetched (-1 when none).
struct prefetch_outcome {
	ret_t result;
	int64_t total_size = -1;
};

} // namespace qarn
