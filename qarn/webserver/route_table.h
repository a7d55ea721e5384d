#pragma once

// The table that binds URL patterns to handlers. Filled and sorted on the
// application thread at start-up, then only read; lookups need no server,
// so the push channel matches its requests against a copy.

#include "qarn/webserver/request_context.h"

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace qarn {

using web_handler = std::function<ret_t(const std::shared_ptr<qarn_request_context> &)>;

// Whether a route only reads state (views, pages, assets) or may change it
// (commands): the server serves the second kind only to a POST with the
// page token, and the push channel runs only the first.
enum class web_access : bool { READ_ONLY = true, CHANGES_STATE = false };

struct qarn_webserver_uri_handler {
	// The pattern is an ECMAScript expression matched against the whole path.
	qarn_webserver_uri_handler(std::string pattern_text, web_handler handler,
				   web_access access = web_access::READ_ONLY);

	std::string pattern_text;
	web_handler handler;
	web_access access;
	std::shared_ptr<const std::regex> pattern;
};

class qarn_route_table {
public:
	// A pattern text registered twice is a broken invariant.
	void add(qarn_webserver_uri_handler entry);
	// Orders what was added so far by pattern text; later entries follow.
	void sort();
	void clear() { entries_.clear(); }

	// The first entry whose pattern matches the whole uri, with its groups
	// in matches (unmatched groups empty); null when none does.
	const qarn_webserver_uri_handler *match(const std::string &uri, std::vector<std::string> &matches) const;

	const std::vector<qarn_webserver_uri_handler> &entries() const noexcept { return entries_; }

private:
	std::vector<qarn_webserver_uri_handler> entries_;
};

// Calls the route's handler; a failure it did not answer becomes the 500
// page, a failure after its reply only a log record.
void run_route(const qarn_webserver_uri_handler &route, const std::shared_ptr<qarn_request_context> &request);

} // namespace qarn
