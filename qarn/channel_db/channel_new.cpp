/*
 * Picks the channel class for a type and builds it from the store's peers and the id, without
 * storing or registering it. Any other type leaves an error record and gives null, which callers
 * have to test for.
 */
#include "qarn/channel_db/channel_collection.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/channel_db/channel_schedule.h"
#include "qarn/log/log.h"

namespace qarn {

std::shared_ptr<qarn_channel_interface> qarn_channel_new(qarn_channel_db &store, const std::string &id,
							 qarn_channel_type type)
{
	switch (type) {
	case qarn_channel_type::SCHEDULE:
		return std::make_shared<qarn_channel_schedule>(store.get_peers(), id);
	case qarn_channel_type::COLLECTION:
		return std::make_shared<qarn_channel_collection>(store.get_peers(), id);
	default:
		break;
	}
	QARN_LOG(LOG_CHANNEL, log_severity::ERROR)
		.append_string(fmt::format("Unknown channel type: {}", static_cast<int>(type)));
	return nullptr;
}

} // namespace qarn
