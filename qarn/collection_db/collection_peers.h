#pragma once

// The modules the collection registry's collections, their catalogue
// fetches and the queue work with, taken by an init hook: the registry's
// for its collections and the queue, the track database's for its own track
// fetches. A collection restored from the session file before the
// registry's initialisation is handed them there; a fetch, made later,
// keeps a copy. Application thread only.

#include "qarn/graphql/graphql_client.h"

namespace qarn {

class qarn_application;
class qarn_auth_interface;
class qarn_scheduler_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_task_manager_interface;
class qarn_track_db_interface;

// Any member may be null; all are null without an application.
struct collection_peers {
	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	// The queue's reschedules.
	qarn_scheduler_interface *scheduler = nullptr;
	// The fetches' and the statistics' catalogue queries.
	qarn_graphql_client_context graphql;
};

} // namespace qarn
