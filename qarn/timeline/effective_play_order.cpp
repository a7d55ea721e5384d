/*
 * Settles the play order by early returns, strongest claim first: the on-demand check, then the
 * requested mode, then the collection's own order.
 */
#include "qarn/timeline/effective_play_order.h"

#include "qarn/collection/schedulable_collection_interface.h"
#include "qarn/timeline/play_context.h"

namespace qarn {

play_order_t get_effective_play_order(qarn_source_type source, const qarn_play_context *context,
				      const qarn_schedulable_collection_interface &collection,
				      play_mode_setting requested)
{
	// The context may be null. ONDEMAND_PLAY_FROM_ANY and ONDEMAND_QUEUE do not force list order.
	if (context && context->ondemand == ONDEMAND_PLAY_FROM)
		return play_order_t::linear;
	if (source == qarn_source_type::collection && collection.get_collection_type() != "station") {
		switch (requested) {
		case PLAY_MODE_SHUFFLE: return play_order_t::shuffled;
		case PLAY_MODE_SMART_SHUFFLE: return play_order_t::smart_shuffle;
		case PLAY_MODE_LINEAR: return play_order_t::linear;
		// Any other setting falls through to the collection's order.
		default: break;
		}
	}
	return collection.get_play_order();
}

} // namespace qarn
