#pragma once

#include "util/clock.h"
#include "util/ret_value.h"

namespace qarn {

class qarn_promise;

// The fetcher of one fetch run of a collection.
class qarn_fetch_collection_interface {
public:
	virtual ~qarn_fetch_collection_interface() = default;
	// Starts the fetch under the run's promise and returns at once.
	[[nodiscard]] virtual ret_t start_collection_header_fetch(qarn_promise *promise, time_point_ns now) = 0;
};

} // namespace qarn
