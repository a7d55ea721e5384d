#pragma once

// What the back end would have told the player of the tracks a render plays:
// each track in the track database with its length, one collection of them,
// and the quality the zone's tracks are stored in. The render host and its
// tests seed the player through it. Application loop.

#include "tools/render/track_file.h"
#include "util/ret_value.h"

#include <vector>

namespace qarn {
class qarn_application;
class qarn_collection_db_interface;
class qarn_track_db_interface;
} // namespace qarn

namespace qarn::render {

// The collection's own texts and how it orders its tracks.
struct render_playlist {
	const char *name;
	const char *snapshot;
	bool shuffle = false;
};

// The zone's stored quality, then the tracks' records with their lengths. A
// track an earlier run left keeps its record, and with it what the record
// says of its cached file.
[[nodiscard]] ret_t seed_render_tracks(qarn_application &app, qarn_track_db_interface &track_db,
				       const std::vector<track_file> &tracks);
// The collection of the tracks, in their order.
[[nodiscard]] ret_t seed_render_collection(qarn_collection_db_interface &collections,
					   const std::vector<track_file> &tracks, const render_playlist &playlist);

} // namespace qarn::render
