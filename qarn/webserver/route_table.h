#pragma once

// The table that binds URL patterns to handlers. Filled and sorted on the
// application thread at start-up, then only read; lookups need no server,
// so the push channel matches its requests against a copy.

#include "qarn/webserver/request_context.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

using web_handler = std::function<ret_t(const std::shared_ptr<qarn_request_context> &)>;

// Whether a route only reads state (views, pages, assets) or may change it
// (commands): the server serves the second kind only to a POST with the
// page token, and the push channel runs only the first.
enum class web_access : bool { READ_ONLY = true, CHANGES_STATE = false };

// A route's pattern: literal characters (a backslash takes the next one as
// it is), "." for any one character, "(.*)" for a group of any run, between
// an optional "^" and "$"; it matches the whole path. Matching walks the path
// without recursion, so no path length can exhaust the stack.
class route_pattern {
public:
	// Any other expression is a broken invariant of the route's author.
	explicit route_pattern(std::string_view text);

	// The whole path and then each group, as the pattern's text orders them.
	bool match(std::string_view path, std::vector<std::string> &groups) const;

private:
	enum class kind : char { LITERAL, ANY_ONE, GROUP };
	struct token {
		kind what;
		char c;
	};
	std::vector<token> tokens_;
	size_t group_count_ = 0;
};

struct qarn_webserver_uri_handler {
	// The pattern matches the whole path (route_pattern).
	qarn_webserver_uri_handler(std::string pattern_text, web_handler handler,
				   web_access access = web_access::READ_ONLY);

	std::string pattern_text;
	web_handler handler;
	web_access access;
	route_pattern pattern;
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
