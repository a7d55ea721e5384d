#include "qarn/webserver/route_table.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/panic.h"
#include "util/string.h"

#include <fmt/printf.h>

#include <algorithm>

namespace qarn {

qarn_webserver_uri_handler::qarn_webserver_uri_handler(std::string text, web_handler fn, web_access kind)
	: pattern_text(std::move(text)), handler(std::move(fn)), access(kind),
	  pattern(std::make_shared<const std::regex>(pattern_text, std::regex::ECMAScript))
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
	std::stable_sort(entries_.begin(), entries_.end(),
			 [](const qarn_webserver_uri_handler &a, const qarn_webserver_uri_handler &b) {
				 return a.pattern_text < b.pattern_text;
			 });
}

const qarn_webserver_uri_handler *qarn_route_table::match(const std::string &uri,
							   std::vector<std::string> &matches) const
{
	std::smatch found;
	for (const qarn_webserver_uri_handler &entry : entries_) {
		if (!std::regex_match(uri, found, *entry.pattern))
			continue;
		matches.clear();
		for (const auto &group : found)
			matches.push_back(group.matched ? group.str() : std::string());
		return &entry;
	}
	matches.clear();
	return nullptr;
}

void run_route(const qarn_webserver_uri_handler &route, const std::shared_ptr<qarn_request_context> &request)
{
	const ret_t result = route.handler(request);
	if (!result)
		return;
	QARN_LOG_FAILURE(result, LOG_CORVO, log_severity::ERROR);
	if (request->has_replied())
		return;
	const std::string body = "500 Internal Server Error<br />" + html_escape(ret_to_string(result));
	QARN_LOG_FAILURE(request->buffer_reply(500, body, "text/html"), LOG_CORVO, log_severity::ERROR);
}

} // namespace qarn
