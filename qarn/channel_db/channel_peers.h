#pragma once

// The modules the channel store's channels and their slots work with. The
// store fills its one copy in qarn_init and every channel and slot reads
// that copy, so those restored from the session file before the store's
// initialisation see the modules too. Application thread only.

#include "qarn/graphql/graphql_client.h"
#include "qarn/timeline/schedulable_source.h"

namespace qarn {

class qarn_auth_interface;
class qarn_collection_db;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_task_manager_interface;
class qarn_timezone;

// Any member may be null; all are null for a channel made without an
// application.
struct channel_peers {
	schedulable_source_peers source;
	qarn_session_interface *session = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	qarn_collection_db *collection_db = nullptr;
	// UTC when missing.
	const qarn_timezone *timezone = nullptr;
	// The schedules' catalogue queries.
	qarn_graphql_client_context graphql;
};

} // namespace qarn
