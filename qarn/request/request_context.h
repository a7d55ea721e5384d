#pragma once

// What a request handle takes from the application, filled once by the
// request manager's start-up and handed whole to every handle it makes. A
// member is null when the application lacks that module, and every member is
// null for a handle made without an application.

namespace qarn {

class qarn_application;
class qarn_auth_interface;
class qarn_circuit_breaker_interface;
class qarn_error_set_interface;
class qarn_metric_collector_interface;
class qarn_session_interface;
class qarn_soundzone_interface;

struct request_context {
	// Posts work and fires events on the application loop; its settings
	// shape the sockets.
	qarn_application *app = nullptr;
	// The configuration and the User-Agent.
	qarn_session_interface *session = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_circuit_breaker_interface *circuit_breaker = nullptr;
	qarn_error_set_interface *errors = nullptr;
	// Request counts, durations and error responses.
	qarn_metric_collector_interface *metrics = nullptr;
};

} // namespace qarn
