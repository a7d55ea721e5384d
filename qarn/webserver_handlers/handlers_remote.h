#pragma once

// The handlers module's lists of what the back end holds (the account's
// channels, playlists fetched by id) and the commands that fill and use
// them. Application thread.

#include "qarn/webserver_pages/remote_channel_list.h"
#include "qarn/webserver_pages/remote_collections.h"

#include <memory>

namespace qarn {

class qarn_cmd_interface;

struct remote_lists {
	std::shared_ptr<remote_channel_list> remote_channels;
	std::shared_ptr<remote_collection_store> remote_collections;
};

void register_remote_commands(qarn_cmd_interface &cmds, const remote_lists &lists);

} // namespace qarn
