#pragma once

// The modules of a test's application in the shape the collection registry
// hands them to its collections, fetches and queue.

#include "qarn/app.h"
#include "qarn/collection_db/collection_peers.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "tests/qarn/graphql/graphql_context_of.h"

namespace qarn::test {

inline collection_peers collection_peers_of(qarn_application *app)
{
	if (app == nullptr)
		return {};
	return {app,
		app->get_session(),
		app->find<qarn_auth_interface>(),
		app->find<qarn_track_db_interface>(),
		app->find<qarn_soundzone_interface>(),
		app->find<qarn_task_manager_interface>(),
		app->find<qarn_scheduler_interface>(),
		graphql_context_of(*app)};
}

} // namespace qarn::test
