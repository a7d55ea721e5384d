#pragma once

// The web server module (id 22) as the handlers module, the troubles page
// and the push channel reach it. Registration, the table's lookups and the
// guessing note run on the application thread; is_ready and the token on
// any thread.

#include "qarn/module.h"
#include "qarn/webserver/event_clients.h"
#include "qarn/webserver/route_table.h"

#include <string>

namespace qarn {

class qarn_webserver_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_WEBSERVER;
	using qarn_module_instance::qarn_module_instance;

	// A pattern text registered twice is a broken invariant.
	virtual void register_handler(qarn_webserver_uri_handler entry) = 0;
	// Sorts the table by pattern text; requests are served from then on.
	virtual void finish_registration() = 0;
	virtual bool is_ready() const = 0;
	virtual const qarn_route_table &get_handlers() const = 0;
	virtual qarn_event_clients &get_event_clients() = 0;
	// What a page sends with a state-changing POST (form field or header
	// "token" / "X-Qarn-Token"): random per start of the module.
	virtual std::string get_request_token() const = 0;
	// What the troubleshooting page says while the access code is being
	// guessed; empty when nobody is.
	virtual std::string access_guessing_note() const = 0;
};

} // namespace qarn
