#pragma once

#include "util/clock.h"
#include "util/ret_value.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_promise;
struct collection_peers;

// The fetcher of the catalogue metadata of one batch of tracks (at most
// TRACK_FETCH_BATCH ids), which writes them into the track database.
class qarn_fetch_track_interface {
public:
	static constexpr size_t TRACK_FETCH_BATCH = 100;

	virtual ~qarn_fetch_track_interface() = default;
	// Hangs the fetch as a step under promise and returns at once; the
	// step completes with the fetch's result. FAIL_NOT_READY when it
	// cannot be sent now (no market, no access token).
	[[nodiscard]] virtual ret_t start_fetch(qarn_promise *promise, time_point_ns now) = 0;
};

using track_fetcher_factory =
	std::function<std::shared_ptr<qarn_fetch_track_interface>(const collection_peers &peers,
								  std::vector<std::string> ids)>;

} // namespace qarn
