// The log file pages: the files of the log directory, one text file of it,
// the log filters of every handler, and the logcat placeholder.

#include "qarn/config.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/webserver/request_context.h"
#include "qarn/webserver_pages/log_files.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_set.h"
#include "util/dir_walk.h"
#include "util/file_ops.h"
#include "util/string.h"

#include <sstream>

namespace qarn {
namespace {

std::string log_dir(const page_peers &peers)
{
	return peers.config != nullptr ? peers.config->get_string("log_dir", nullptr) : "";
}

bool ends_with(const std::string &text, std::string_view end)
{
	return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each line escaped, then joined as the page shows lines.
std::string escaped_lines(const std::string &text)
{
	std::string out;
	std::istringstream lines(text);
	bool first = true;
	for (std::string line; std::getline(lines, line); first = false)
		out += (first ? "" : "<br/>\n") + html_text(line);
	return out;
}

} // namespace

ret_t page_set::log_files_html(const page_request &request)
{
	return send_page(request, "Log Files", [this](const page_settings &, std::string &out) {
		const std::string dir = log_dir(peers_);
		if (dir.empty()) {
			out += "<p>File logging is disabled</p>";
			return ret_t{};
		}
		out += "<h1>Log files in '" + html_text(dir) + "'</h1>";
		std::string items;
		const ret_t listed = list_directory(dir, [&items](const std::string &, const std::string &name, bool *) {
			const std::string link = ends_with(name, ".log.gz") && name.size() > 6
							 ? "/log_get/" + url_part(name)
							 : "/log_show/" + url_part(name) + ".html";
			items += "<li><a href='" + link + "'>" + html_text(name) + "</a></li>";
			return ret_t{};
		});
		out += listed ? "<b>Failed</b>" + html_text(ret_to_string(listed)) : items;
		return ret_t{};
	});
}

ret_t page_set::log_show_html(const page_request &request)
{
	const std::string name = request->matches.size() > 1 ? request->matches[1] : "";
	// Only a file the log directory lists is read; without one, nothing.
	const std::string path = find_log_file(log_dir(peers_), name);
	if (path.empty())
		return QARN_RET(FAIL_NOT_FOUND, "no such log file");
	return send_page(request, path.c_str(), [&path](const page_settings &, std::string &out) {
		std::string text;
		if (ret_t r = read_file_to_string_with_separator(path, "\n", text))
			out += "<b>Failed to logcat</b>" + html_text(ret_to_string(r));
		else
			out += escaped_lines(text);
		return ret_t{};
	});
}

ret_t page_set::logfilter_html(const page_request &request)
{
	return send_page(request, "Log Filter", [this](const page_settings &, std::string &out) {
		out += "<h2>Log Filter</h2>\n";
		const std::string dir = log_dir(peers_);
		out += dir.empty() ? "<p>--log_dir not specified! File logging will not work.</p>\n"
				   : "<p>File logging to directory '" + html_text(dir) + "'</p>\n";
		out += "<hr/>\n";
		if (peers_.log != nullptr) {
			std::ostringstream table;
			peers_.log->get_logfilter_html(table);
			out += table.str();
		}
		return ret_t{};
	});
}

ret_t page_set::logcat_html(const page_request &request)
{
	return send_page(request, "logcat", [](const page_settings &, std::string &out) {
		out += "Logcat not supported on this platform\n";
		return ret_t{};
	});
}

} // namespace qarn
