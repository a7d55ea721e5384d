#pragma once

// The C records of the metadata sub-tables, copied from the track message of
// the state services: the host owns each from its making until it hands it
// to the free function of the same version.
// Threads: any; nothing is shared with the player.

#include "protos/corvo-state/track.pb.h"
#include "util/clock.h"
#include "vantrelapi/managers/vantrel_metadata_manager.h"
#include "vantrelapi/vantrel.h"

namespace qarn {

// Every text present (empty where the track has none), the artists array
// allocated even for none; position in whole seconds, truncated. Version 1
// comes without its album image.
vantrel_track_metadata_v1 *make_track_metadata_v1(const corvo_state::Track &track, duration_ns position);
vantrel_track_metadata_v2 *make_track_metadata_v2(const corvo_state::Track &track, duration_ns position);
// A copy of the bytes (an allocated array even for none).
vantrel_album_image *make_album_image(const vantrel_album_image_data &image);

// A null record is only logged.
void free_track_metadata_v1(vantrel_track_metadata_v1 *record);
void free_track_metadata_v2(vantrel_track_metadata_v2 *record);
// Clears *image, so that a second call does nothing.
void free_album_image(vantrel_album_image **image);

} // namespace qarn
