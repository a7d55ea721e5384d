#pragma once

// Which collections of the stored channels hold a track: a scan of their
// track lists for the track database page. Application thread.

#include "qarn/webserver_pages/page_peers.h"

#include <string>
#include <vector>

namespace qarn {

// The ids in the channel store's order, each listing of a collection once;
// caller is only written into the log. Collections are loaded from disk
// when they must be; one that cannot be is skipped (logged).
std::vector<std::string> get_collection_id_from_track_id(const page_peers &peers, const std::string &track_id,
							 int32_t caller);

} // namespace qarn
