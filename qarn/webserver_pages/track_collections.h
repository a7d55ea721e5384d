#pragma once

// Which collections of the loaded channels hold a track: a scan of their
// track lists, for the diagnostic pages only. Application thread.

#include "qarn/webserver_pages/page_peers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qarn {

// The ids in the channel store's order of its collections, each listing of a
// collection once; number only goes into the log. Collections are loaded from
// disk when they must be; one that cannot be is logged and skipped.
std::vector<std::string> get_collection_id_from_track_id(const page_peers &peers, const std::string &track_id,
							 int32_t number);

} // namespace qarn
