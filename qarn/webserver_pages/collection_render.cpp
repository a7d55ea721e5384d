#include "qarn/webserver_pages/collection_render.h"

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/webserver_pages/page_frame.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_widgets.h"
#include "util/json.h"
#include "util/string.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <cmath>

namespace qarn {
namespace {

// A share as a percentage; a divisor of nothing gives the whole.
double percent_of(double part, double whole)
{
	return whole > 0 ? part / whole * 100.0 : 100.0;
}

int64_t whole_minutes(duration_ns d)
{
	return d / (60 * NS_PER_SEC);
}

// Whole minutes each; under one minute in all counts as all there.
double minutes_percent(duration_ns part, duration_ns whole)
{
	const int64_t divisor = whole_minutes(whole);
	return divisor < 1 ? 100.0 : static_cast<double>(whole_minutes(part)) / static_cast<double>(divisor) * 100.0;
}

// A ratio that cannot be shown (no tracks) shows as none.
double ratio_percent(double ratio)
{
	return std::isfinite(ratio) ? ratio * 100.0 : 0.0;
}

std::string view_text(json_object *view, const char *key)
{
	json_object *value = json_get_object(view, key);
	return html_text(value != nullptr ? json_object_get_string(value) : "");
}

const char *track_row_class(const page_peers &peers, const qarn_track &track, time_point_ns now)
{
	if (peers.track_db->get_playability(track) != playability::PLAYABLE)
		return "nonplayable";
	if (track.is_cached())
		return "";
	return track.was_prefetched_recently(now) ? "error" : "warning";
}

// The row of a track, or the short row of one the database cannot show.
void print_track_row(const page_peers &peers, std::string &out, const std::string &collection_id, int32_t index,
		     const qarn_track_id &id, bool play_from, time_point_ns now)
{
	const std::string track_id(id.view());
	qarn_track *track = nullptr;
	qarn_track_full full;
	if (peers.track_db == nullptr || peers.track_db->get(id, &track) || track == nullptr ||
	    peers.track_db->load_track_full(track, full)) {
		out += fmt::sprintf("<tr>%s<td>%i</td><td></td><td></td><td></td><td>", play_from ? "<td></td>" : "", index) +
		       html_text(track_id) + "</td><td></td><td></td></tr>\n";
		return;
	}
	out += std::string("<tr class='") + track_row_class(peers, *track, now) + "'>\n";
	if (play_from)
		print_play_from_cell(out, collection_id, index, track_id);
	out += "<td>";
	if (full.get_image_url().has_value() && (track->flags & track_flag::IMAGE_DOWNLOADED) != 0)
		out += "<img src='/albumart/track/" + url_part(track_id) + ".jpg' style='width: 40px; height: 40px;'>";
	out += "</td>";
	out += fmt::sprintf("<td>%i</td>", index);
	out += "<td><a href=\"/track/" + url_part(track_id) + ".html\"><b>" + html_text(full.title) + "</b><br/>" +
	       html_text(full.artists[0]) + "<br/><i>" + html_text(full.album) + "</i></a></td>";
	out += "<td>" + track->flags_html() + "</td>";
	out += fmt::sprintf("<td>%1.2f</td>", track->duration_ms * 0.001);
	out += "<td><a href=\"" + html_attr(music_admin_url(peers)) + "/tracks/" + url_part(track_id) + "\">" +
	       html_text(track_id) + "</a></td>";
	print_track_buttons(out, track_id);
	out += "</tr>\n";
}

void print_channels_of(const page_peers &peers, std::string &out, const qarn_collection &collection)
{
	const auto channels = peers.channel_db != nullptr ? peers.channel_db->get_channels_using_collection(collection)
							: std::vector<std::shared_ptr<qarn_channel_interface>>{};
	if (channels.empty()) {
		out += "<p>Not in any loaded channel (!)</p>";
		return;
	}
	out += "<p>In channels:</p>";
	for (const auto &channel : channels)
		out += "<p><a href='/channel/" + url_part(channel->get_id()) + ".html'>" + html_text(channel->get_name()) +
		       "</a></p>\n";
}

void print_collection_facts(const page_peers &peers, std::string &out, qarn_collection &collection)
{
	json_ptr view = collection.get_json(false);
	json_object *v = view.get();
	const int32_t total = collection.get_num_tracks();
	const int32_t playable = collection.get_num_tracks_playable();
	const duration_ns duration = collection.get_total_duration();
	const duration_ns playable_duration = collection.get_total_duration_playable();
	const duration_ns offline = collection.duration_offline();
	const duration_ns offline_playable = collection.duration_offline_playable();
	const std::string id = collection.get_id();
	out += "<dl>";
	out += "<dt>ID</dt><dd><a href='" + html_attr(music_admin_url(peers)) + "/playlists/" + url_part(id) + "'>" +
	       html_text(id) + "</a></dd>\n";
	out += fmt::sprintf("<dt>Total duration (min)</dt><dd>%0.1f</dd>\n", static_cast<double>(whole_minutes(duration)));
	out += "<dt>Snapshot ID</dt><dd>" + html_text(collection.get_snapshot_id()) + "</dd>\n";
	out += "<dt>Update policy</dt><dd>" + view_text(v, "update_policy") + "</dd>\n";
	out += "<dt>Time last loaded</dt><dd>" + view_text(v, "time_last_loaded") + "</dd>\n";
	out += "<dt>Time last fetched (header)</dt><dd>" + view_text(v, "time_last_fetched_header") + "</dd>\n";
	out += "<dt>Time last fetched (contents)</dt><dd>" + view_text(v, "time_last_fetched_contents") + "</dd>\n";
	out += "<dt>Time last failed</dt><dd>" + view_text(v, "time_last_failed") + "</dd>\n";
	out += fmt::sprintf("<dt>PlayOrder</dt><dd>%s</dd>\n", play_order_page_name(static_cast<int32_t>(collection.get_play_order()), "undefined"));
	out += fmt::sprintf("<dt>Tracks loaded</dt><dd>%s</dd>\n",
			    collection.has_valid_header() && collection.is_tracks_loaded() ? "true" : "false");
	out += fmt::sprintf("<dt>Total number of tracks</dt><dd>%i</dd>\n", total);
	out += "<dt>Total duration</dt><dd>" + html_text(format_iso8601_duration(duration)) + "</dd>\n";
	out += fmt::sprintf("<dt>Total number of playable tracks</dt><dd>%d (%1.2f%% of total)</dd>\n", playable,
			    percent_of(playable, total));
	out += "<dt>Total playable duration</dt><dd>" + html_text(format_iso8601_duration(playable_duration)) + "</dd>\n";
	out += fmt::sprintf("<dt>Number of offline tracks</dt><dd>%d (%1.2f%% of total)</dd>\n", collection.num_offline(),
			    ratio_percent(collection.fraction_tracks_offline()));
	out += fmt::sprintf("<dt>Number of offline playable tracks</dt><dd>%d (%1.2f%% of total playable)</dd>\n",
			    collection.num_offline_playable(), ratio_percent(collection.fraction_tracks_offline_playable()));
	out += "<dt>Duration offline</dt><dd>" + html_text(format_iso8601_duration(offline)) +
	       fmt::sprintf(" (%1.2f%% of total)</dd>\n", minutes_percent(offline, duration));
	out += "<dt>Playable duration offline</dt><dd>" + html_text(format_iso8601_duration(offline_playable)) +
	       fmt::sprintf(" (%1.2f%% of total playable)</dd>\n", minutes_percent(offline_playable, playable_duration));
	out += "<dt>Number of licensed tracks in current region</dt><dd>" + view_text(v, "num_tracks_licensed") + "</dd>\n";
	out += "<dt>Playable duration</dt><dd>" + view_text(v, "licensed_duration") + "</dd>\n";
	out += "<dt>Number of tracks where read failed</dt><dd>" + view_text(v, "num_tracks_read_failed") + "</dd>\n";
	out += "<dt>Number of tracks where prefetch failed</dt><dd>" + view_text(v, "num_tracks_prefetch_failed") + "</dd>\n";
	out += "<dt>Number of explicit tracks</dt><dd>" + view_text(v, "num_tracks_explicit") + "</dd>\n";
	out += "</dl>";
}

} // namespace

void print_play_from_cell(std::string &out, const std::string &collection_id, int32_t index, const std::string &track_id)
{
	const std::string query = "/cmd.json?action=set_play_from&id=" + url_part(collection_id) +
				  fmt::sprintf("&type=collection&from_track_index=%d&from_track_id=", index) + url_part(track_id);
	out += "<td>" + command_button("PlayNowFrom", query + "&immediate=true&no_reload", "tiny") +
	       command_button("PlayNextFrom", query + "&no_reload", "tiny") + "</td>";
}

void print_channel_buttons(std::string &out, const std::string &type, const std::string &id)
{
	const std::string play = "/cmd.json?action=set_play_from&type=" + url_part(type) + "&id=" + url_part(id);
	out += "<td>" + command_button("Play Now", play + "&immediate=true", "small") +
	       command_button("Play Next", play, "small") + "</td><td>" +
	       command_button("Download", "/cmd.json?action=download_channel&id=" + url_part(id), "small") +
	       command_button("Delete", "/cmd.json?action=remove_channel&id=" + url_part(id), "small") + "</td>";
}

void print_track_buttons(std::string &out, const std::string &track_id)
{
	const std::string id = url_part(track_id);
	const std::string queue = "/cmd.json?action=queue_tracks&track_ids=" + id;
	out += "<td>" + command_button("QueueTrackNow", queue + "&immediate=on&no_reload", "tiny") +
	       command_button("QueueTrack", queue + "&immediate=off&no_reload", "tiny") +
	       command_button("BlockTrack", "/cmd.json?action=block_track&track_id=" + id + "&reasons=dislike,explicit,bad_context",
			      "tiny") +
	       command_button("UnblockTrack", "/cmd.json?action=unblock_track&track_id=" + id, "tiny") + "</td>";
}

void render_collection_html(const page_peers &peers, std::string &out, const std::shared_ptr<qarn_collection> &collection)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (ret_t r = collection->load_data(false, QARN_FFL))
		QARN_LOG_RET(r, LOG_CORVO, log_severity::ERROR);
	const std::string id = collection->get_id();
	out += "<h3>" + html_text(collection->get_title()) + " <small>Collection</small></h3>\n<hr/>";
	print_channels_of(peers, out, *collection);
	print_collection_facts(peers, out, *collection);
	out += "<hr/>  " +
	       command_button("Fetch collection", "/cmd.json?action=task&task_name=" + url_part("collection::fetch::" + id),
			      "small") +
	       "<hr/><h3>Tracks</h3>";
	if (!collection->has_valid_header() || !collection->is_tracks_loaded()) {
		out += "<p><b>Tracks not in RAM</b></p>";
		return;
	}
	out += "<table class='table'>\n<thead><tr><th>Play from</th><th>Image</th><th>Index</th><th>Title/Artist/Album</th>"
	       "<th>Flags</th><th>Duration (s)</th><th>ID</th><th>Play</th></tr></thead><tbody>\n ";
	const time_point_ns now = qarn_now();
	for (int32_t i = 0; i < collection->get_num_tracks(); ++i) {
		const collection_entry *entry = nullptr;
		if (collection->get_track_entry(i, &entry) || entry == nullptr) {
			print_track_row(peers, out, id, i, qarn_track_id(), true, now);
			continue;
		}
		print_track_row(peers, out, id, i, entry->track_id, true, now);
	}
	out += "</tbody></table>\n";
}

void render_queue_collection_html(const page_peers &peers, std::string &out)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const std::shared_ptr<qarn_queue_collection> queue =
		peers.collection_db != nullptr ? peers.collection_db->get_queue_collection() : nullptr;
	if (queue == nullptr)
		return;
	std::vector<qarn_track_id> ids;
	for (const auto *list : {&queue->get_pending_tracks(), &queue->get_tracks()})
		for (const qarn_queued_track &t : *list)
			ids.push_back(t.track_id);
	out += "<h3>" + html_text(queue->get_name()) + " <small>Collection</small></h3>\n<hr/><dl>";
	out += fmt::sprintf("<dt>Number of tracks</dt><dd>%d</dd>\n", static_cast<int32_t>(ids.size()));
	out += fmt::sprintf("<dt>Number of tracks available to schedule</dt><dd>%d</dd>\n", queue->num_remaining());
	out += fmt::sprintf("<dt>Is schedulable</dt><dd>%s</dd>\n", yes_no(queue->is_ready()));
	out += "</dl><hr/>  " + command_button("Clear All", "/cmd.json?action=clear_queued_tracks", "small") +
	       "<hr/><h3>Tracks</h3>";
	if (ids.empty()) {
		out += "<p><b>No Queued Tracks</b></p>";
		return;
	}
	out += "<table class='table'>\n<thead><tr><th>Image</th><th>Index</th><th>Title/Artist/Album</th><th>Flags</th>"
	       "<th>Duration (s)</th><th>ID</th><th>Play</th></tr></thead><tbody>\n ";
	const time_point_ns now = qarn_now();
	for (size_t i = 0; i < ids.size(); ++i)
		print_track_row(peers, out, queue->get_id(), static_cast<int32_t>(i), ids[i], false, now);
	out += "</tbody></table>\n";
}

} // namespace qarn
