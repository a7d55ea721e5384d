// The collection database page ("/collection_db.html"): every collection
// of the registry with its validity, size, offline share, play order and
// update policy, and the buttons that fetch, mark or unload one.

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track/play_order.h"
#include "qarn/webserver_pages/page_frame.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_set.h"
#include "qarn/webserver_pages/page_widgets.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

const char *collection_row_class(qarn_collection &c)
{
	if (!c.has_valid_header())
		return "invalid";
	return c.get_num_tracks() != 0 ? "valid" : "no_tracks_loaded";
}

// Whole minutes only; a collection shorter than a minute counts as all
// offline, so an empty one never divides by zero.
double offline_duration_percent(duration_ns total, duration_ns offline)
{
	const int64_t total_minutes = total / NS_PER_MINUTE;
	if (total_minutes <= 0)
		return 100;
	return static_cast<double>(offline / NS_PER_MINUTE) / static_cast<double>(total_minutes) * 100;
}

// A command button of the database's; the query's data parts must already be
// URL parts.
std::string db_button(const char *label, const std::string &query)
{
	return "  " + command_button(label, "/cmd.json?" + query, "small");
}

void print_collection_row(const page_peers &peers, std::string &out, qarn_collection &c)
{
	const std::string &id = c.get_id();
	const double offline_percent = offline_duration_percent(c.get_total_duration(), c.duration_offline());
	const int32_t channels =
		peers.channel_db != nullptr ? static_cast<int32_t>(peers.channel_db->get_channels_using_collection(c).size()) : 0;
	const bool marked = peers.collection_db != nullptr && peers.collection_db->is_marked_delete(id);
	const std::string id_q = url_part(id);
	out += fmt::sprintf("<tr class='%s'>\n", collection_row_class(c));
	out += fmt::sprintf("<td class='table__indicator-cell'>  <div class='table__indicator %s'></div>", collection_row_class(c));
	out += html_text(c.get_title()) + "<br>  <a href='/collection/" + url_part(id) + ".html'>" + html_text(id) + "</a>";
	out += fmt::sprintf("  <div style=\"height: 5px; background-color:#ff0000; position:relative;\"><div "
			    "style=\"width: %f%%; background-color:#00ff00; height: 5px;\"></div></div></td>",
			    offline_percent);
	out += fmt::sprintf("<td>%d</td><td>%d</td><td>%s</td>", c.get_num_tracks(), channels,
			    c.has_no_update_tokens() ? "disallowed" : "allowed");
	out += "<td>" + html_text(format_iso8601_duration(c.get_total_duration())) + "</td>";
	out += "<td>" + html_text(format_iso8601_duration(c.duration_offline())) +
	       fmt::sprintf("<br>(%1.2f%%)</td>", offline_percent);
	out += fmt::sprintf("<td>%d<br>(%1.2f%%)</td>", c.num_offline(), c.fraction_tracks_offline() * 100);
	out += fmt::sprintf("<td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>",
			    play_order_page_name(static_cast<int32_t>(c.get_play_order()), "(unk)"), yes_no(c.has_valid_header()),
			    yes_no(c.is_tracks_loaded()), yes_no(c.is_fetching()), yes_no(marked));
	out += "<td>" + html_text(zone_time(peers, c.get_time_last_loaded())) + "</td><td>" +
	       html_text(zone_time(peers, c.get_time_last_fetched_header())) + "</td><td>" +
	       html_text(zone_time(peers, c.get_time_last_fetched_contents())) + "</td>";
	out += "<td>" + db_button("Trigger fech", "action=task&task_name=collection::fetch::" + id_q);
	out += db_button("Mark bad", "action=collection_db::mark_bad&collection_id=" + id_q);
	// The registry's command for the delete mark.
	out += db_button("Mark deleted", "action=collection_db::mark_delete&collection_id=" + id_q);
	out += db_button("Unload", "action=collection_db::unload&collection_id=" + id_q) + "</td>\n";
	out += "</tr>\n";
}

} // namespace

ret_t page_set::collection_db_html(const page_request &request)
{
	return send_page(request, "Collections", [this](const page_settings &, std::string &out) {
		qarn_collection_db_interface *db = peers_.collection_db;
		out += fmt::sprintf("<h2>Collection Database <small>%d entries</small></h2>\n",
				    db != nullptr ? db->get_num_collections() : 0);
		out += "<hr/>";
		if (db != nullptr) {
			const std::shared_ptr<qarn_queue_collection> queue = db->get_queue_collection();
			out += "<a href = '/collection/" + url_part(queue->get_id()) + ".html'>" + html_text(queue->get_name()) +
			       "</a>";
		}
		out += "<hr/>";
		out += db_button("Purge CollectionDb", "action=task&task_name=collection_db::purge");
		out += db_button("Unload CollectionDb", "action=task&task_name=collection_db::unload");
		out += "<p>Legend</p><table><tbody><tr><td style='width:25%'>Valid</td><td style='width:25%' "
		       "class='invalid'>Invalid</td><td style='width:25%' class='missing'>Missing</td><td style='width:25%' "
		       "class='no_tracks_loaded'>No tracks loaded</td></tr></tbody></table>\n";
		out += "<hr/><table class='table'><thead>\n<tr><th>Name, ID</th><th># tracks</th><th>In channels</th><th>Update "
		       "policy</th><th>Duration</th><th>Duration Offline</th><th>Tracks Offline</th><th>Play Order</th><th>Is "
		       "Valid</th><th>Is Loaded</th><th>Is loading</th><th>Is mark deleted</th><th>Last Loaded at</th><th>Header "
		       "fetched at</th><th>Content fetched at</th><th></th></tr></thead><tbody>\n";
		if (db != nullptr)
			// A copy: the page holds each collection while it is written.
			for (const std::shared_ptr<qarn_collection> &c : db->get_collections())
				if (c)
					print_collection_row(peers_, out, *c);
		out += "</tbody></table>\n";
		return ret_t{};
	});
}

} // namespace qarn
