#pragma once

// The modules of a test's application in the shape a module's init hook
// hands them to the GraphQL clients it makes.

#include "qarn/app.h"
#include "qarn/graphql/graphql_client.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/request/request_manager.h"

namespace qarn::test {

inline qarn_graphql_client_context graphql_context_of(const qarn_application &app)
{
	return {app.find<qarn_request_manager_interface>(), app.find<qarn_metric_collector_interface>(),
		app.get_session()};
}

} // namespace qarn::test
