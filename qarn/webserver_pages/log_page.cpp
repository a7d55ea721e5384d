// The log page ("/log.html"): the records the log buffer still holds,
// newest first.

#include "qarn/config.h"
#include "qarn/log/log_entry.h"
#include "qarn/log/log_tags.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/webserver_pages/page_set.h"
#include "qarn/webserver_pages/page_widgets.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

const char *severity_row_class(log_severity severity)
{
	if (severity == log_severity::WARN)
		return "warning";
	if (severity == log_severity::ERROR)
		return "error";
	return "";
}

std::string file_name(const char *path)
{
	if (path == nullptr)
		return {};
	const std::string_view text(path);
	const size_t cut = text.find_last_of("/\\");
	return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

void print_record(const page_peers &peers, std::string &out, const log_entry &record)
{
	const std::string local = zone_time_ms(peers, record.time);
	const std::string utc = record.time != 0 ? format_time_utc_ms(record.time) : "";
	// A record without a time has no time of day to show.
	const std::string visible = local.size() > 11 ? local.substr(11, 12) : "";
	out += fmt::sprintf("<tr class='%s'>\n", severity_row_class(record.severity));
	out += "<td title=\"" + html_attr(local) + "\n" + html_attr(utc) + "\">" + html_text(visible) + "</td>";
	out += "<td>" + html_text(log_severity_names().name_or(record.severity, "no_severity")) + "</td><td>" +
	       html_text(log_tags().name_of(record.tags)) + "</td><td>" + html_text(record.thread) + "</td><td>" +
	       html_text(file_name(record.ffl.file)) + fmt::sprintf(":%d", record.ffl.line) + "</td><td>" +
	       html_text(record.ffl.func != nullptr ? record.ffl.func : "") + "</td><td><pre>" +
	       html_text(record.to_text()) + "</pre></td>\n</tr>\n";
}

} // namespace

ret_t page_set::log_html(const page_request &request)
{
	const time_point_ns now = qarn_now();
	return send_page(request, "Log", [this, now](const page_settings &, std::string &out) {
		qarn_log_buffer_interface *buffer = peers_.log != nullptr ? &peers_.log->get_log_buffer() : nullptr;
		const int64_t count = buffer != nullptr ? static_cast<int64_t>(buffer->get_size()) : 0;
		const uint32_t bytes = buffer != nullptr ? buffer->get_bytes() : 0;
		const uint64_t average = count > 0 ? bytes / static_cast<uint64_t>(count) : 0;
		out += fmt::sprintf("<h2>Log <small>%d last items of total %d bytes (avg %d bytes per row)</small></h2>\n",
				    count, bytes, average);
		const std::string local = zone_time_ms(peers_, now);
		const std::string olson = peers_.timezone != nullptr ? peers_.timezone->get_olson() : "";
		out += "<dl><dt>Time</dt><dd>" + html_text(local) + "</dd><dt>Timezone</dt><dd>" + html_text(olson) +
		       "</dd><dt>UTC</dt><dd>" + html_text(format_time_utc(now)) + "</dd></dl>\n<hr/>\n";
		const std::string dir = peers_.config != nullptr ? peers_.config->get_string("log_dir", nullptr) : "";
		out += dir.empty() ? "<p>--log_dir not specified! File logging will not work.</p>\n"
				   : "<p>File logging to directory '" + html_text(dir) + "'</p>\n";
		out += "<table class='table'>\n<thead><tr><th>Time</th><th>Severity</th><th>Category</th><th>Thread</th>"
		       "<th>File</th><th>Func</th><th>Text</th></tr></thead><tbody>\n";
		// Index 0 is the newest; a record dropped meanwhile reads as empty.
		for (int64_t i = 0; i < count; ++i)
			print_record(peers_, out, buffer->get_entry(i));
		out += "</tbody></table>\n";
		return ret_t{};
	});
}

} // namespace qarn
