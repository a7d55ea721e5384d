#pragma once

// Threads: application loop only.
// Locks: none; a view is built afresh for each request.

#include "qarn/interfaces/module_id.h"
#include "util/ret_value.h"

#include <cstdint>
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

// The local web interface's route table as the push channel reaches it:
// the views that only read, served without the web server. A route that
// changes state is never reachable through it.
class qarn_web_views_interface {
public:
	static constexpr module_id module_slot = MODULE_WEBSERVER_HANDLERS;
	virtual ~qarn_web_views_interface() = default;

	// FAIL_NOT_FOUND when no read-only route matches the whole path; a
	// route's own failure otherwise, with out left as it was.
	[[nodiscard]] virtual ret_t get_view(const web_view_request &request, web_view_reply &out) = 0;
};

} // namespace qarn
