/*
 * Builds the troubleshooting page as one HTML string from the facts it is given and keeps no state
 * between calls. format_trouble_page writes the head, the clock line and any warning, then the
 * checks, the proxy and the device facts, with helpers that append to the same string. Texts from
 * the facts pass through html_text on their way in, while headings, styles and the help link are
 * constants written as they stand. A new field taken from outside needs the same escaping.
 */
#include "qarn/session/trouble_page.h"

#include "qarn/http/url.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/format.h>

#include <cstdlib>

namespace qarn {
namespace {

// 900 s is 15 minutes. The comparison is strict, so an offset of exactly 900 s is not shown.
constexpr duration_ns OFFSET_NOTE_LIMIT = 900 * NS_PER_SEC;
constexpr const char *HELP_SITE = "https://support.tesselmark.com";

// The class names are repeated in the markup written below and must stay the same in both.
// pre-wrap keeps the line breaks of a result but still lets long lines wrap.
constexpr const char *STYLE = "<style>\n"
			      "body { font-family: sans-serif; background-color: #e6e6e6; }\n"
			      // Texts from outside wrap, also inside a word: a long title,
			      // result or label never widens the page past the screen. A
			      // cell keeps room for a word, so short texts break between words.
			      "#log-content { padding: 12px; overflow-wrap: anywhere; }\n"
			      "pre { white-space: pre-wrap; }\n"
			      "table.light { background-color: #ffffff; border-collapse: collapse; }\n"
			      "table.data-list { width: 100%; margin-bottom: 16px; }\n"
			      ".data-list-row { border-bottom: 1px solid #d0d0d0; }\n"
			      ".data-list-cell { padding: 4px 8px; text-align: left; vertical-align: top; min-width: 8em; }\n"
			      ".location-heading .data-list-cell { font-weight: bold; }\n"
			      ".warning { background-color: #c62828; color: #ffffff; }\n"
			      ".grey { background-color: #f0f0f0; }\n"
			      "</style>\n";

// Leaving out the third heading gives a two-column table. The headings are not escaped, so only
// fixed texts belong here.
void header_row(std::string &out, const char *first, const char *second, const char *third = nullptr)
{
	out += "<tr class='data-list-row location-heading'>";
	for (const char *cell : {first, second, third})
		if (cell != nullptr)
			fmt::format_to(std::back_inserter(out), "<th class='data-list-cell'><h4>{}</h4></th>", cell);
	out += "</tr>\n";
}

// Takes plain text and escapes it here. A caller that escaped it beforehand would make the
// entities visible on the page.
void cell(std::string &out, const std::string &text)
{
	out += "<td class='data-list-cell'>";
	out += html_text(text);
	out += "</td>";
}

void checks_table(std::string &out, const std::vector<trouble_check_row> &checks)
{
	out += "<table class='light data-list'>\n";
	header_row(out, "Check", "Last check", "Result");
	for (const trouble_check_row &row : checks) {
		// A check that never ran is grey with "N/A" even when it is unresolved; only a check that
		// ran and is unresolved is red.
		const bool never = row.last_checked <= 0;
		out += "<tr class='data-list-row";
		if (never)
			out += " grey";
		else if (!row.resolved)
			out += " warning";
		// Closes the class attribute opened above, so a failed check ends up with the classes
		// "data-list-row warning".
		out += "'>";
		cell(out, row.title);
		cell(out, never ? "N/A" : format_time_utc(row.last_checked));
		out += "<td class='data-list-cell'><pre style='margin:0px;'>";
		// "OK" stands in only for a resolved check with no text. A resolved check with a text
		// shows that text, and an unresolved one without any shows an empty cell.
		out += row.resolved && row.info.empty() ? std::string("OK") : html_text(row.info);
		out += "</pre></td></tr>\n";
	}
	out += "</table>\n";
}

// Only who and where: the password, path and query of the setting stay out.
void proxy_section(std::string &out, const std::string &proxy_server)
{
	const http::url proxy(proxy_server);
	out += "<h3>HTTP Proxy</h3>\n<p>Host: ";
	// Built from the parsed parts, not by cutting the password out of the setting: user u, host h
	// and port 3128 give "u@h:3128".
	out += html_text(proxy.username + "@" + proxy.host + ":" + std::to_string(proxy.port));
	out += "</p>\n<p>(password redacted)</p>\n";
}

void facts_table(std::string &out, const std::vector<std::pair<std::string, std::string>> &facts)
{
	out += "<h3>Device Information</h3>\n<table class='light data-list'>\n";
	header_row(out, "Key", "Value");
	// The rows keep the order in which the facts were gathered.
	for (const auto &[key, value] : facts) {
		out += "<tr class='data-list-row'>";
		cell(out, key);
		cell(out, value);
		out += "</tr>\n";
	}
	out += "</table>\n";
}

} // namespace

std::string format_trouble_page(const trouble_page_facts &facts, int64_t refresh_seconds)
{
	std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"><title>Troubleshooting</title>";
	if (refresh_seconds > 0)
		fmt::format_to(std::back_inserter(out), "<meta http-equiv=\"refresh\" content=\"{}\">", refresh_seconds);
	out += STYLE;
	out += "<meta name='viewport' content='width=device-width, initial-scale=1'>\n</head>";
	out += "<body><div id='log-content'>\n<h3>Tesselmark Player Test Log</h3>\n";

	out += "<small>Current date and time on device: ";
	out += html_text(facts.local_time);
	out += " (";
	out += html_text(facts.olson);
	out += ")</small><br>\n<small>";
	out += html_text(format_time_utc(facts.now));
	out += "</small>";
	const duration_ns offset = facts.clock_offset;
	// The smallest int64_t has no positive counterpart, so std::llabs cannot be used on it and the
	// largest value stands in.
	const duration_ns magnitude = offset == INT64_MIN ? INT64_MAX : std::llabs(offset);
	if (magnitude > OFFSET_NOTE_LIMIT) {
		out += " <span style='color:red;'><b>(Server-time offset: ";
		// The sign is written apart because only the magnitude is formatted: an offset of -1200 s
		// prints "-" and then the duration of 1200 s.
		out += offset < 0 ? "-" : "";
		out += html_text(format_iso8601_duration(magnitude));
		out += ")</b></span>";
	}
	out += "\n";

	if (!facts.web_warning.empty()) {
		out += "<p class='warning'>";
		out += html_text(facts.web_warning);
		out += "</p>\n";
	}
	checks_table(out, facts.checks);
	if (!facts.proxy_server.empty())
		proxy_section(out, facts.proxy_server);
	facts_table(out, facts.device_facts);
	// The index 0 uses the one argument twice, as the link's target and as its text.
	fmt::format_to(std::back_inserter(out),
		       "<p>Please go to <a href=\"{0}\">{0}</a> for further information and troubleshooting.</p>\n",
		       HELP_SITE);
	out += "</div></body></html>\n";
	return out;
}

} // namespace qarn
