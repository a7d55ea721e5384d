/*
 * Compiles route patterns into tokens, keeps the routes in a list and runs the handler of the one
 * that matches. Entries are tried from the front and the first match wins, so the order set by
 * sort() decides between overlapping patterns. run_route() then turns a handler's failure into a
 * reply if none was sent.
 */
#include "qarn/webserver/route_table.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/panic.h"
#include "util/string.h"

#include <fmt/printf.h>

#include <algorithm>

namespace qarn {

route_pattern::route_pattern(std::string_view text)
{
	if (!text.empty() && text.front() == '^')
		text.remove_prefix(1);
	// A "$" after a backslash is a literal character and stays.
	if (!text.empty() && text.back() == '$' && (text.size() < 2 || text[text.size() - 2] != '\\'))
		text.remove_suffix(1);
	constexpr std::string_view GROUP = "(.*)";
	for (size_t i = 0; i < text.size(); ++i) {
		const char c = text[i];
		// Tested before the refused characters, since "(" alone is one of them.
		if (text.substr(i, GROUP.size()) == GROUP) {
			tokens_.push_back({kind::GROUP, 0});
			++group_count_;
			i += GROUP.size() - 1;
		} else if (c == '\\' && i + 1 < text.size()) {
			tokens_.push_back({kind::LITERAL, text[++i]});
		} else if (c == '.') {
			tokens_.push_back({kind::ANY_ONE, 0});
		} else if (std::string_view("^$()[]{}*+?|\\").find(c) != std::string_view::npos) {
			// A backslash with nothing after it also ends here.
			QARN_PANIC(fmt::sprintf("Unsupported route pattern '%s'", std::string(text)));
		} else {
			tokens_.push_back({kind::LITERAL, c});
		}
	}
}

bool route_pattern::match(std::string_view path, std::vector<std::string> &groups) const
{
	// Groups take as much as they can, as a greedy expression would: each
	// group keeps its end, and a failure moves the latest group's end back.
	struct open_group {
		size_t token;
		size_t begin;
		size_t end;
	};
	std::vector<open_group> open;
	size_t t = 0;
	size_t at = 0;
	for (;;) {
		bool failed = false;
		while (t < tokens_.size() && !failed) {
			const token &tok = tokens_[t];
			if (tok.what == kind::GROUP) {
				// For "/a/(.*)/b" and "/a/x/b" the group first takes offsets 3 to 6. The "/" after
				// it fails at 6 and at 5, then fits at 4, which leaves "x" as the group.
				open.push_back({t, at, path.size()});
				at = path.size();
				++t;
			} else if (at < path.size() && (tok.what == kind::ANY_ONE || path[at] == tok.c)) {
				++at;
				++t;
			} else {
				failed = true;
			}
		}
		// Running out of tokens before the path ends is a failure too, and moves a group back.
		if (!failed && at == path.size())
			break;
		// A group that has shrunk to nothing has no choice left, so the group before it gives up a
		// character instead.
		while (!open.empty() && open.back().end == open.back().begin)
			open.pop_back();
		if (open.empty())
			return false;
		open_group &g = open.back();
		--g.end;
		t = g.token + 1;
		at = g.end;
	}
	// Written only on success; a failed match leaves groups untouched.
	groups.assign(1, std::string(path));
	for (const open_group &g : open)
		groups.emplace_back(path.substr(g.begin, g.end - g.begin));
	groups.resize(1 + group_count_);
	return true;
}

qarn_webserver_uri_handler::qarn_webserver_uri_handler(std::string text, web_handler fn, web_access kind)
	: pattern_text(std::move(text)), handler(std::move(fn)), access(kind), pattern(pattern_text)
{
}

void qarn_route_table::add(qarn_webserver_uri_handler entry)
{
	for (const qarn_webserver_uri_handler &known : entries_)
		if (known.pattern_text == entry.pattern_text)
			QARN_PANIC(fmt::sprintf("Duplicate uri '%s' '%s'", entry.pattern_text, known.pattern_text));
	entries_.push_back(std::move(entry));
}

void qarn_route_table::sort()
{
	// The order is by byte, and "(" comes before letters and digits: "/a/(.*)" takes "/a/b" ahead
	// of a route with exactly that text.
	std::stable_sort(entries_.begin(), entries_.end(),
			 [](const qarn_webserver_uri_handler &a, const qarn_webserver_uri_handler &b) {
				 return a.pattern_text < b.pattern_text;
			 });
}

const qarn_webserver_uri_handler *qarn_route_table::match(const std::string &uri,
							   std::vector<std::string> &matches) const
{
	for (const qarn_webserver_uri_handler &entry : entries_)
		if (entry.pattern.match(uri, matches))
			return &entry;
	matches.clear();
	return nullptr;
}

void run_route(const qarn_webserver_uri_handler &route, const std::shared_ptr<qarn_request_context> &request)
{
	const ret_t result = route.handler(request);
	// Success without a reply is left alone, as the handler may answer later from another thread.
	if (!result)
		return;
	QARN_LOG_FAILURE(result, LOG_CORVO, log_severity::ERROR);
	if (request->has_replied())
		return;
	// Escaped because the failure text can quote the request, as the refusal in buffer_reply()
	// quotes its uri.
	const std::string body = "500 Internal Server Error<br />" + html_escape(ret_to_string(result));
	QARN_LOG_FAILURE(request->buffer_reply(500, body, "text/html"), LOG_CORVO, log_severity::ERROR);
}

} // namespace qarn
