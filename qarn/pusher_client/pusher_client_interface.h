#pragma once

// The push client (module "pusher_client", id 20) as the handlers and other
// modules reach it. Threads: application loop only.

#include "qarn/module.h"
#include "qarn/pusher_client/push_request.h"
#include "util/ffl.h"

#include <string>

namespace qarn {

class qarn_pusher_client_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_PUSHER_CLIENT;
	using qarn_module_instance::qarn_module_instance;

	virtual void set_user_agent(std::string user_agent) = 0;
	// Queues one request; "Id" is added to the message. Nothing is taken
	// when it fails: FAIL_UNAVAILABLE while the client is disabled or the
	// queue is full.
	[[nodiscard]] virtual ret_t send_message(json_ptr &message, push_completion &callback) = 0;
	// A Welcome has come since start-up.
	virtual bool has_welcome() const = 0;
	virtual bool is_enabled() const = 0;
	// Tears the connection down at the next step; a new one follows the back-off.
	virtual void reconnect(qarn_ffl ffl) = 0;
};

} // namespace qarn
