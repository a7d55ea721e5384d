#pragma once

// The troubles list of the exported tables, read from the session state
// service with one bounded blocking call.
// Threads: host threads, any number at a time; never the application thread.

#include "qarn/interfaces/trouble_interface.h"
#include "util/ret_value.h"
#include "vantrelapi/managers/call_gate.h"

#include <memory>
#include <utility>
#include <vector>

namespace corvo_state {
class session_service;
}

namespace qarn {

class qarn_application;

class vantrel_troubles_manager {
public:
	static constexpr int64_t TIMEOUT_MS = 15000;

	vantrel_troubles_manager(qarn_application *app, std::shared_ptr<corvo_state::session_service> service,
				 std::shared_ptr<call_gate> gate);

	// Every line performed, in the service's order; empty after a failure,
	// which is logged.
	std::pair<std::vector<qarn_trouble_t>, ret_t> get_troubles();

private:
	qarn_application *const app_;
	const std::shared_ptr<corvo_state::session_service> service_;
	const std::shared_ptr<call_gate> gate_;
};

} // namespace qarn
