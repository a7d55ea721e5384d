#pragma once

// Threads: application loop only; the completion runs there too.
// Locks: none; a view is built afresh for each request.

#include "qarn/interfaces/module_id.h"
#include "util/ret_value.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qarn {

// One request for a view, as the push channel carries it: a path without
// query and the query variables in the order given.
struct web_view_request {
	std::string uri;
	std::vector<std::pair<std::string, std::string>> query;
};

// A served view: status, content type (may be empty) and the bytes.
struct web_view_reply {
	int32_t status = 200;
	std::string content_type;
	std::string body;
};

// Called once per request: with the view's reply (a view that failed
// answers with its own 500 page), or with a failure and no reply.
using web_view_done = std::function<void(const ret_t &served, web_view_reply reply)>;

// The local web interface's route table as the push channel reaches it:
// the views that only read, served without the web server. A route that
// changes state is never reachable through it.
class qarn_web_views_interface {
public:
	static constexpr module_id module_slot = MODULE_WEBSERVER_HANDLERS;
	virtual ~qarn_web_views_interface() = default;

	// done runs before get_view returns or later, when a view answers after
	// an asynchronous step. Its failures: FAIL_NOT_FOUND when no route
	// matches the whole path, FAIL_ACCESS_DENIED for a route that changes
	// state, FAIL_UNAVAILABLE when the view ended without an answer.
	virtual void get_view(web_view_request request, web_view_done done) = 0;
};

} // namespace qarn
