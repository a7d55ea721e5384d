// The track database page ("/track_db.html"): one page of tracks at a time
// with their metadata, cache state and buttons, and a summary of the whole
// database. Which page and whether the details show are the handlers
// module's settings.

#include "qarn/config.h"
#include "qarn/log/log.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/content_type.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/webserver_pages/page_frame.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_set.h"
#include "qarn/webserver_pages/page_widgets.h"
#include "qarn/webserver_pages/track_collections.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace qarn {
namespace {

struct paging {
	int32_t count = 1;
	int32_t current = 0;
	int32_t previous = 0;
	int32_t next = 0;
};

paging paging_of(int32_t tracks, int32_t page_size, int32_t index)
{
	paging p;
	const int32_t size = std::max(page_size, 1);
	p.count = std::max(1, static_cast<int32_t>(std::ceil(static_cast<float>(tracks) / static_cast<float>(size))));
	p.current = std::max(index, 0) % p.count;
	p.previous = std::max(p.current - 1, 0);
	p.next = std::min(p.current + 1, p.count - 1);
	return p;
}

std::string page_link(int32_t index, const std::string &text)
{
	return fmt::sprintf("  <a href=\"#\" onclick='return AJAXPost(\"/cmd.json?action=track_db_show_page&amp;"
			    "page_index=%d\");'>%s</a>",
			    index, text);
}

void print_pagination(std::string &out, const paging &p)
{
	out += "<div class='pagination'>" + page_link(p.previous, "&laquo;");
	for (int32_t i = 0; i < p.count; ++i)
		out += page_link(i, i == p.current ? fmt::sprintf("<strong>%d</strong>", i + 1) : fmt::sprintf("%d", i + 1));
	out += page_link(p.next, "&raquo;") + "</div>";
}

const char *bitrate_name(bitrate_t rate)
{
	switch (static_cast<int32_t>(rate)) {
	case 1:
		return "low";
	case 2:
		return "normal";
	case 3:
		return "high";
	case 4:
		return "extreme";
	default:
		return "unknown";
	}
}

// What one request reads of the page state and the configuration.
struct page_facts {
	time_point_ns now = 0;
	duration_ns cycle = 0;
	std::string music_admin;
	bool details = false;
};

std::string collections_cell(const page_peers &peers, const std::string &id, int32_t index)
{
	std::string cell = "<td>";
	for (const std::string &collection : get_collection_id_from_track_id(peers, id, index))
		cell += "'" + html_text(collection) + "' ";
	return cell + "</td>";
}

std::string resources_cell(const qarn_track_full &full, std::map<content_type_t, int32_t> &content_types)
{
	std::string cell = "<td>";
	for (const auto &[key, value] : full.resources) {
		if (key.get_type() != resource_type::AUDIO_DATA)
			continue;
		for (int32_t part = 0; part < qarn_track_full_resource_value::MAX_PARTS; ++part) {
			if (value.part_size[static_cast<size_t>(part)] == 0)
				continue;
			const content_type_t type = value.part_content_type[static_cast<size_t>(part)];
			++content_types[type];
			cell += fmt::sprintf("<br>(%s, %s)", content_type_to_string(type), bitrate_name(key.get_bitrate()));
		}
	}
	return cell + "</td>";
}

void print_db_track_row(const page_peers &peers, std::string &out, const page_facts &facts, qarn_track &track,
			const char *row_class, int32_t index, std::map<content_type_t, int32_t> &content_types)
{
	const std::string id(track.id.view());
	out += fmt::sprintf("<tr class='%s'>\n", row_class);
	const std::string flags = track.flags_html();
	qarn_track_full full;
	if (ret_t r = peers.track_db->load_track_full(&track, full)) {
		out += "<td colspan='11'>Error reading full track for " + html_text(id) + "</td></tr>\n";
		QARN_LOG_RET(r, LOG_CORVO, log_severity::ERROR);
		return;
	}
	const std::string id_q = url_part(id);
	out += "<td><a href='/track/" + url_part(id) + ".html'>" + html_text(full.title) + "</a></td>";
	out += "<td>" + command_button("QueueTrack", "/cmd.json?action=queue_tracks&track_ids=" + id_q + "&immediate=off", "tiny") +
	       command_button("BlockTrack",
			      "/cmd.json?action=block_track&track_id=" + id_q + "&reasons=dislike,explicit,bad_context", "tiny") +
	       command_button("UnblockTrack", "/cmd.json?action=unblock_track&track_id=" + id_q, "tiny") + "</td>";
	out += fmt::sprintf("<td>%d</td>", track.duration_ms / 1000);
	out += "<td>" + html_text(format_byte_size(full.total_resource_bytes())) + "</td>";
	out += fmt::sprintf("<td>%d</td>", track.num_artists);
	out += "<td>" + html_text(full.artists[0]) + "</td>";
	out += "<td><a href='" + html_attr(facts.music_admin) + "/tracks/" + url_part(id) + "'>" + html_text(id) + "</a></td>";
	out += "<td>" + flags + "</td>";
	for (const time_point_ns t : {track.time_synced, track.time_prefetched, track.time_played})
		out += "<td>" + html_text(format_time_utc(t)) + "</td>";
	if (facts.details)
		out += collections_cell(peers, id, index) + resources_cell(full, content_types);
	out += "</tr>\n";
}

struct summary {
	int32_t cached = 0;
	int64_t cached_ms = 0;
	int32_t outdated = 0;
};

void print_track_table_head(std::string &out, bool details)
{
	out += "<table>\n<thead><tr><th>Name</th><th>Actions</th><th>Duration</th><th>Filesize</th><th>No.Artists</th>"
	       "<th>First Artist</th><th>ID</th><th>Flags</th><th>Last updated</th><th>Last prefetched</th><th>Last "
	       "played</th>";
	if (details)
		out += "<th>Collection ID</th><th>Audio Resources</th>";
	out += "</tr></thead><tbody>";
}

} // namespace

ret_t page_set::track_db_html(const page_request &request)
{
	return send_page(request, "Track Database", [this](const page_settings &settings, std::string &out) {
		qarn_track_db_interface *db = peers_.track_db;
		const int32_t tracks = db != nullptr ? db->get_track_count() : 0;
		out += fmt::sprintf("<h2>Track Database <small>%d entries</small></h2>\n<hr/>", tracks);
		const int32_t page_size = std::max(settings.track_db_page_size, 1);
		const paging p = paging_of(tracks, page_size, settings.track_db_page_index);
		out += fmt::sprintf("<h4>Pagination with %d tracks per page</h4>", page_size);
		print_pagination(out, p);
		out += "<h4>Settings</h4><input type='submit' class='button small' value='Show details' onclick='return "
		       "AJAXPost(\"/cmd.json?action=show_track_db_details\");'><input type='submit' class='button small' "
		       "value='Hide details' onclick='return AJAXPost(\"/cmd.json?action=hide_track_db_details\");'>";
		print_track_table_head(out, settings.track_db_details_visible);
		page_facts facts;
		facts.now = qarn_now();
		facts.details = settings.track_db_details_visible;
		if (peers_.config != nullptr) {
			facts.cycle = static_cast<duration_ns>(peers_.config->get_int("track_db_full_update_cycle_secs", nullptr)) *
				      NS_PER_SEC;
		}
		facts.music_admin = music_admin_url(peers_);
		summary sum;
		std::map<content_type_t, int32_t> content_types;
		const int64_t first = static_cast<int64_t>(p.current) * page_size;
		for (int32_t j = 0; j < tracks; ++j) {
			qarn_track *track = db->get_track_by_index(j);
			if (track == nullptr)
				continue;
			const char *cls = track->is_cached() ? "offline" : "empty";
			if (track->is_cached()) {
				++sum.cached;
				sum.cached_ms += track->duration_ms;
			}
			if (track->time_synced + facts.cycle < facts.now) {
				cls = "outdated";
				++sum.outdated;
			}
			if (j < first || j >= first + page_size)
				continue;
			if (track->was_prefetched_recently(facts.now) && !track->is_cached())
				cls = "invalid";
			print_db_track_row(peers_, out, facts, *track, cls, j, content_types);
		}
		out += "</tbody></table>\n";
		out += fmt::sprintf("<p>%d/%d tracks are offline (DATA) (%0.2f hours)</p>", sum.cached, tracks,
				    static_cast<double>(sum.cached_ms) / 3600000.0);
		out += fmt::sprintf("<p>%d/%d tracks metadata are out of dated</p>", sum.outdated, tracks);
		if (facts.details)
			for (const auto &[type, count] : content_types)
				out += fmt::sprintf("<br>&quot;%s&quot; count: %d<br>", content_type_to_string(type), count);
		return ret_t{};
	});
}

} // namespace qarn
