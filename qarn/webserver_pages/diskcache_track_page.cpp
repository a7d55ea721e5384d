// The disk cache track page ("/diskcache/track/<id>.html"): every cache
// file of one track with its stored header, sizes and block map.

#include "qarn/diskcache/diskcache.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/track_id.h"
#include "qarn/webserver/request_context.h"
#include "qarn/webserver_pages/page_set.h"
#include "util/json.h"
#include "util/string.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

namespace qarn {
namespace {

std::string text_of(json_object *o, const char *key)
{
	return html_text(json_get_string(o, key));
}

void print_stored_header(std::string &out, json_object *header, const std::string &track_id, int32_t part)
{
	out += "<h5>Rest diskcache header</h5>\n<dl>\n";
	json_object *unknown = json_get_object(header, "file_size_unknown");
	if (unknown != nullptr && std::string_view(json_object_get_string(unknown)) == "true")
		out += "<dt>File size from header</dt><dd>UNKNOWN</dd>\n";
	else
		out += fmt::sprintf("<dt>File size from header</dt><dd>%d</dd>\n", json_get_int(header, "file_size", 0));
	out += "<dt>Content type</dt><dd>" + text_of(header, "content_type") + "</dd>\n";
	out += fmt::sprintf("<dt>Gain</dt><dd>%f</dd>\n", json_get_double(header, "gain", 0));
	const std::string stored = json_get_string(header, "track_id");
	if (stored != track_id)
		out += "<dt>Unexpected Track ID</dt><dd>" + html_text(stored) + " (vs expected " + html_text(track_id) +
		       ")</dd>\n";
	const int32_t stored_part = json_get_int(header, "part", 0);
	if (stored_part != part)
		out += fmt::sprintf("<dt>Unexpected Part</dt><dd>%d (vs expected %d)</dd>\n", stored_part, part);
	out += "</dl>\n";
}

void print_blocks(std::string &out, json_object *blocks)
{
	out += "<div class='dc__wrapper'>\n";
	const size_t count = blocks != nullptr && json_object_is_type(blocks, json_type_array) ? json_object_array_length(blocks) : 0;
	for (size_t k = 0; k < count; ++k) {
		const std::string_view mark = json_object_get_string(json_object_array_get_idx(blocks, k));
		const char *cls = mark == "X" ? "dc--ok" : mark == "0" ? "dc--error" : "";
		out += fmt::sprintf("<span class='dc %s' title='%d'>", cls, k) + html_text(mark) + "</span>\n";
	}
	out += "</div>\n";
}

void print_stored_file(std::string &out, json_object *file, size_t number, size_t count)
{
	const std::string track_id = json_get_string(file, "track_id");
	const int32_t part = json_get_int(file, "part_index", 0);
	const int32_t type = json_get_int(file, "resource_type", 0);
	const int32_t bitrate = json_get_int(file, "bitrate", 0);
	json_object *total = json_get_object(file, "total_parts");
	out += fmt::sprintf("<hr/>\n<h5>File %d of %d</h5>\n<dl>\n", number, count);
	out += "<dt>track_id</dt><dd>" + html_text(track_id) + "</dd>\n";
	out += fmt::sprintf("<dt>resource_type</dt><dd>%d %s</dd>\n", type,
			    resource_type_names().name_of(static_cast<resource_type>(type)));
	out += "<dt>item_id</dt><dd>" + text_of(file, "item_id") + "</dd>\n<dt>filename</dt><dd>" +
	       text_of(file, "filename") + "</dd>\n<dt>full_path</dt><dd>" + text_of(file, "full_path") + "</dd>\n";
	out += fmt::sprintf("<dt>part_index</dt><dd>%d</dd>\n", part);
	out += "<dt>total_parts</dt><dd>" + html_text(total != nullptr ? json_object_get_string(total) : "") + "</dd>\n";
	const bitrate_t rate = static_cast<bitrate_t>(bitrate);
	out += fmt::sprintf("<dt>bitrate</dt><dd>%d %s</dd>\n</dl>\n", bitrate,
			    bitrate >= 1 && bitrate <= 4 ? bitrate_names().name_of(rate) : std::string("unknown"));
	json_object *header = json_get_object(file, "rest_diskcache_header");
	if (header != nullptr && json_object_is_type(header, json_type_object))
		print_stored_header(out, header, track_id, part);
	out += "<table><thead><tr><th>file_size</th><th>stat_size</th><th>percent_complete</th></tr></thead><tbody>\n";
	out += fmt::sprintf("<tr><td>%d</td><td>%d</td><td>%d</td></tr>\n</tbody></table>\n", json_get_int(file, "file_size", 0),
			    json_get_int(file, "stat_size", 0), json_get_int(file, "percent_complete", 0));
	print_blocks(out, json_get_object(file, "block_list"));
}

} // namespace

ret_t page_set::diskcache_track_html(const page_request &request)
{
	const std::string id_text = request->matches.size() > 1 ? request->matches[1] : "";
	return send_page(request, "Diskcache", [this, &id_text](const page_settings &, std::string &out) {
		out += "<h3>Diskcache</h3>\n";
		json_ptr files = peers_.diskcache != nullptr ? peers_.diskcache->track_status(qarn_track_id(id_text)) : json_ptr();
		const size_t count = files && json_object_is_type(files.get(), json_type_array) ? json_object_array_length(files.get()) : 0;
		for (size_t i = 0; i < count; ++i)
			print_stored_file(out, json_object_array_get_idx(files.get(), i), i + 1, count);
		if (count == 0)
			out += "<p>No information available about '" + html_text(id_text) + "'</p>\n";
		return ret_t{};
	});
}

} // namespace qarn
