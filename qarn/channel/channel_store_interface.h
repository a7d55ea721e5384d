#pragma once

// The channel store (module "channel_db", id 16) as the scheduler reaches it.

#include "qarn/channel/channel_interface.h"
#include "qarn/channel/channel_type.h"
#include "qarn/module.h"

#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_queue_source_interface;

class qarn_channel_store_interface {
public:
	static constexpr module_id module_slot = MODULE_CHANNEL_DB;
	virtual ~qarn_channel_store_interface() = default;

	// The stored channel, made (and registered) when it is not stored yet;
	// null when none can be made.
	virtual std::shared_ptr<qarn_channel_interface> get_or_create(const std::string &id,
								      qarn_channel_type type) = 0;
	// Null for a channel the store does not hold.
	virtual std::shared_ptr<qarn_channel_interface> get_channel(const std::string &id) = 0;
	// The one play-queue source; null before it exists.
	virtual qarn_queue_source_interface *get_queue_source() = 0;
	// The zone's recently played channels, newest first.
	virtual std::vector<std::string> get_recent_channel_ids() = 0;
};

} // namespace qarn
