#pragma once

// A channel store that holds no channel, for the state services' tests.

#include "qarn/channel/channel_store_interface.h"

#include <memory>
#include <string>
#include <vector>

namespace corvo_state::test {

// A zone without a channel: the schedule state stays inactive.
class no_channels final : public qarn::qarn_channel_store_interface {
public:
	std::shared_ptr<qarn::qarn_channel_interface> get_or_create(const std::string &, qarn::qarn_channel_type) override
	{
		return nullptr;
	}
	std::shared_ptr<qarn::qarn_channel_interface> get_channel(const std::string &) override { return nullptr; }
	qarn::qarn_queue_source_interface *get_queue_source() override { return nullptr; }
	std::vector<std::string> get_recent_channel_ids() override { return {}; }
};

} // namespace corvo_state::test
