// The disk cache page ("/diskcache.html"): the cache's limits and use, its
// files with the tracks they belong to, and the cleaner's delete log.

#include "qarn/config.h"
#include "qarn/diskcache/delete_log.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/diskcache/diskcache_name.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_set.h"
#include "qarn/webserver_pages/page_widgets.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/string.h"
#include "util/time.h"

#include <json-c/json_object.h>

namespace qarn {
namespace {

void print_cache_facts(const page_peers &peers, std::string &out, const std::string &dir)
{
	qarn_diskcache &cache = *peers.diskcache;
	int32_t files = 0;
	int64_t bytes = 0;
	if (cache.compute_size(&files, &bytes)) {
		files = 0;
		bytes = 0;
	}
	const auto pair = [&out](const char *name, const std::string &value) {
		out += std::string("<dt>") + name + "</dt><dd>" + html_text(value) + "</dd>";
	};
	out += "<h3>Diskcache</h3><dl>";
	pair("Diskcache directory", dir);
	pair("Max", format_byte_size(cache.get_max_bytes()));
	pair("Min remain", format_byte_size(cache.get_min_remain_bytes()));
	pair("Cache buffer", format_byte_size(cache.get_cache_buffer_bytes()));
	pair("Read only", cache.is_read_only(qarn_now()) ? "True" : "False");
	pair("Disk used (MB)", format_byte_size(bytes));
	pair("File cout", std::to_string(files));
	out += "</dl>";
}

// The size the track's record holds for the file's resource and part.
int64_t recorded_size(const qarn_track_full &full, const diskcache_name &name)
{
	const auto it = full.resources.find(name.key);
	if (it == full.resources.end() || name.part < 0 ||
	    name.part >= static_cast<int32_t>(it->second.part_size.size()))
		return 0;
	return it->second.part_size[static_cast<size_t>(name.part)];
}

void print_cache_file(const page_peers &peers, std::string &out, const std::string &dir, json_object *file)
{
	// A listing cut short ends with a text in place of a file.
	if (!json_object_is_type(file, json_type_object)) {
		out += "<tr><td colspan='8'>" + html_text(json_object_get_string(file)) + "</td></tr>";
		return;
	}
	const diskcache_name name(json_get_string(file, "name"));
	const std::string path = json_get_string(file, "path");
	const std::string shown = path.size() >= dir.size() ? path.substr(dir.size()) : path;
	qarn_track *track = nullptr;
	qarn_track_full full;
	const bool linked = name.is_valid() && peers.track_db != nullptr && !peers.track_db->get(name.track_id, &track) &&
			    track != nullptr && !peers.track_db->load_track_full(track, full);
	const std::string id(name.track_id.view());
	json_object *size = json_get_object(file, "size");
	out += "<tr>";
	out += linked ? "<td><a href='diskcache/track/" + url_part(id) + ".html'>" + html_text(shown) + "</a></td>"
		      : "<td>" + html_text(shown) + "</td>";
	out += "<td>" + format_byte_size(size != nullptr ? json_object_get_int64(size) : 0) + "</td>";
	out += "<td>" + (linked ? format_byte_size(recorded_size(full, name)) : std::string("N/A")) + "</td>";
	out += "<td>" + html_text(json_get_string(file, "mtime")) + "</td><td>" +
	       html_text(json_get_string(file, "atime")) + "</td>";
	out += linked ? "<td><a href='track/" + url_part(id) + ".html'>" + html_text(id) + "</a></td>"
		      : "<td>" + html_text(name.is_valid() ? id : "N/A") + "</td>";
	out += "<td>" + html_text(name.item_id.empty() ? "N/A" : name.item_id) + "</td>";
	out += linked ? "<td><input type='submit' class='button' value='Delete file' onclick='return "
			"AJAXPost(\"/cmd.json?action=delete_cache_file&amp;filename=" +
				js_in_attr(url_part(name.filename())) + "\");'></td>"
		      : "<td></td>";
	out += "</tr>";
}

void print_delete_log(const page_peers &peers, std::string &out)
{
	const std::vector<delete_log_entry> entries = peers.diskcache->get_delete_log();
	const int32_t max = peers.config != nullptr ? peers.config->get_int("diskcache_delete_log_size", nullptr) : 0;
	out += "<h5>Clean log <small>" + std::to_string(entries.size()) + " entries (max: " + std::to_string(max) +
	       ")</small></h5><table><thead><tr><th>File</th><th>Track</th><th>Reason</th><th>Timestamp</th></tr>"
	       "</thead><tbody>";
	for (const delete_log_entry &e : entries) {
		out += "<tr><td>" + html_text(e.filename) + "</td>";
		out += e.track.empty() ? "<td></td>"
				       : "<td><a href='track/" + url_part(e.track) + ".html'>" + html_text(e.track) + "</a></td>";
		out += "<td>" + html_text(e.reason) + "</td><td>" + html_text(zone_time(peers, e.timestamp)) + "</td></tr>";
	}
	out += "</tbody></table>";
}

} // namespace

ret_t page_set::diskcache_html(const page_request &request)
{
	return send_page(request, "Diskcache", [this](const page_settings &, std::string &out) {
		if (peers_.diskcache == nullptr) {
			out += "<p>No disk cache</p>";
			return ret_t{};
		}
		const std::string dir = peers_.diskcache->get_diskcache_dir();
		json_ptr listing = peers_.list_files != nullptr ? peers_.list_files(dir, peers_.timezone) : json_ptr();
		const size_t count = listing ? json_object_array_length(listing.get()) : 0;
		print_cache_facts(peers_, out, dir);
		out += "<h5>Files in cache dir <small>" + std::to_string(count) +
		       " entries</small></h5><table><thead><tr><th>File</th><th>Size acc. to stat</th><th>Size acc. to "
		       "Track DB</th><th>Mtime</th><th>Atime</th><th>Track</th><th>Type</th><th></th></tr></thead><tbody>";
		for (size_t i = 0; i < count; ++i)
			print_cache_file(peers_, out, dir, json_object_array_get_idx(listing.get(), i));
		out += "</tbody></table>";
		print_delete_log(peers_, out);
		return ret_t{};
	});
}

} // namespace qarn
