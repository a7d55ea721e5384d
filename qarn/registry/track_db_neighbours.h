#pragma once

// The track database as the player runs it: the module with the channel
// store and the blocked tracks, which live on floors above it, handed in.

#include "qarn/module.h"
#include "qarn/track_db_module/track_db.h"

namespace qarn {

// Each call looks its module up anew and answers as if it were absent until
// that module has started and again once it has shut down, so the database
// never reaches a module in another state.
track_db_neighbours make_track_db_neighbours(qarn_application *app);

// "track_db" (id 15) with make_track_db_neighbours set: the one the built-in
// table registers.
extern const qarn_module_descriptor wired_track_db_module_descriptor;

} // namespace qarn
