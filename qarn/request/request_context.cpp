/*
 * Gathers the modules a request handle works with by asking the application for each interface.
 */
#include "qarn/request/request_context.h"

#include "qarn/app.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/request/circuit_breaker.h"

namespace qarn {

request_context request_context_of(qarn_application *app)
{
	// Without an application each pointer stays null, and the handle's own null checks then leave
	// those features out.
	if (app == nullptr)
		return {};
	return {app,
		app->get_session(),
		app->find<qarn_auth_interface>(),
		app->find<qarn_soundzone_interface>(),
		app->find<qarn_circuit_breaker_interface>(),
		app->find<qarn_error_set_interface>(),
		app->find<qarn_metric_collector_interface>()};
}

} // namespace qarn
