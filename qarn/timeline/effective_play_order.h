#pragma once

#include "qarn/collection/schedulable_source_interface.h"
#include "qarn/interfaces/play_mode.h"
#include "qarn/track/play_order.h"

namespace qarn {

class qarn_play_context;
class qarn_schedulable_collection_interface;

// The order a source plays a collection in for the requested mode: a user's
// play-from a chosen track plays on in list order; a collection channel
// follows the requested mode unless the collection is a "station"; every
// other source keeps the collection's own order.
play_order_t get_effective_play_order(qarn_source_type source, const qarn_play_context *context,
				      const qarn_schedulable_collection_interface &collection,
				      play_mode_setting requested);

} // namespace qarn
