// The music library page ("/my_music.html"): the account's schedules and
// playlists as last fetched, grouped by kind, with the buttons that play,
// download or delete one. The page fetches nothing itself.

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/webserver_pages/collection_render.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_set.h"
#include "qarn/webserver_pages/page_widgets.h"
#include "qarn/webserver_pages/remote_channel_list.h"
#include "util/string.h"

#include <fmt/printf.h>

#include <map>

namespace qarn {
namespace {

std::string group_key(const remote_channel &entry)
{
	return entry.presentation.empty() ? entry.type : entry.type + "_" + entry.presentation;
}

void print_library_row(const page_peers &peers, std::string &out, const remote_channel &entry, const std::string &key,
	       const std::string &current_id)
{
	const std::string shown = entry.name.empty() ? "N/A" : entry.name;
	const bool playlist = entry.type == "collection";
	const std::string id_path = url_part(entry.id);
	const std::string title = playlist ? "<a href=\"/remote_collection/" + id_path + ".html\">" + html_text(shown) + "</a>"
					   : html_text(shown);
	const bool fetched = playlist ? peers.collection_db != nullptr && peers.collection_db->has_collection(entry.id)
				      : peers.channel_db != nullptr && peers.channel_db->has_channel(entry.id);
	const std::string fetched_cell =
		fetched ? std::string("<a href=\"/") + (playlist ? "collection/" : "channel/") + id_path + ".html\">Yes</a>"
			: std::string("No");
	out += std::string("<tr style='") + (entry.id == current_id ? "background-color: #1ed760" : "") + "'>";
	print_channel_buttons(out, entry.type, entry.id);
	out += "<td>" + title + "</td><td>" + html_text(key) + "</td><td>" + fetched_cell + "</td><td><b>" +
	       html_text(entry.id) + "</b></td></tr>\n";
}

} // namespace

ret_t page_set::my_music_html(const page_request &request)
{
	return send_page(request, "My Music", [this](const page_settings &, std::string &out) {
		out += "<h3>My Music</h3>\n";
		out += "  " + command_button("Fetch remote channel List", "/cmd.json?action=fetch_remote_channel_list", "small");
		out += "  " + command_button("Preload remote channel List", "/cmd.json?action=preload_remote_channel_list", "small");
		const std::string current_id = peers_.soundzone != nullptr ? peers_.soundzone->get_channel_id() : "";
		static const std::vector<remote_channel> NONE;
		const std::vector<remote_channel> &list =
			peers_.remote_channels != nullptr ? peers_.remote_channels->records() : NONE;
		// Byte order of the keys: every playlist group before "schedule".
		std::map<std::string, int32_t> groups;
		for (const remote_channel &entry : list)
			++groups[group_key(entry)];
		for (const auto &[key, count] : groups) {
			out += "<h3>ChannelType: " + html_text(key) + fmt::sprintf("</h3> Count: %d\n", count);
			out += "<table><thead><tr><th>PlayFrom</th><th>Operations</th><th>Title</th><th>Type</th><th>Fetched</th>"
			       "<th>Id</th></tr></thead><tbody>\n";
			for (const remote_channel &entry : list)
				if (group_key(entry) == key)
					print_library_row(peers_, out, entry, key, current_id);
			out += "</tbody></table>\n";
		}
		return ret_t{};
	});
}

} // namespace qarn
