// The pages of one item each: a track of the track database
// ("/track/<id>.html"), one of the player's collections or the manual
// queue ("/collection/<id>.html"), and a playlist of the back end
// ("/remote_collection/<id>.html").

#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/service_hosts.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"
#include "qarn/webserver/request_context.h"
#include "qarn/webserver_pages/collection_render.h"
#include "qarn/webserver_pages/page_frame.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_set.h"
#include "qarn/webserver_pages/remote_collections.h"
#include "util/string.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <utility>

namespace qarn {
namespace {

std::string matched_id(const page_request &request)
{
	return request->matches.size() > 1 ? request->matches[1] : "";
}

const char *yes_no_upper(bool value)
{
	return value ? "YES" : "NO";
}

int64_t total_size(const qarn_track_full &full)
{
	int64_t bytes = 0;
	for (const auto &[key, value] : full.resources)
		bytes += value.total_size();
	return bytes;
}

void print_track_facts(const page_peers &peers, std::string &out, const qarn_track &track, const qarn_track_full &full)
{
	const std::string id(track.id.view());
	out += "<dl><dt>ID</dt><dd><a href=\"" + html_attr(music_admin_url(peers)) + "/tracks/" + url_part(id) + "\">" +
	       html_text(id) + "</a></dd>\n<dt>Artists</dt>\n";
	for (int32_t i = 0; i < qarn_track_full::MAX_ARTISTS; ++i)
		if (full.artists[i][0] != '\0')
			out += fmt::sprintf("<dd>%d: ", i) + html_text(full.artists[i]) + ", id: " + html_text(full.artist_ids[i]) +
			       "</dd>\n";
	out += fmt::sprintf("<dt>Duration</dt><dd>%d ms</dd>\n", track.duration_ms);
	out += "<dt>Flags</dt><dd>" + track.flags_html() + "</dd>\n";
	out += "<dt>Album</dt><dd>" + html_text(full.album) + " (id: " + html_text(full.album_id) + ")</dd>\n";
	// Written as the other pages' links are: the large image's link closed once.
	for (const auto &[label, image] : {std::pair{"large", &full.images[0]}, std::pair{"small", &full.images[1]}})
		out += std::string("<dt>Image ") + label + "</dt><dd><a href='" + html_attr(image->get_url()) + "'>" +
		       html_text(image->get_url()) + "</a></dd>\n";
	out += fmt::sprintf("<dt>Recognizability</dt><dd>%f</dd>\n", track.recognizability / 255.0);
	out += "<dt>Total size</dt><dd>" + html_text(format_byte_size(total_size(full))) + "</dd>\n";
	out += "<dt>Loudness</dt><dd>N/A db</dd>\n";
	out += "<dt>ISRC</dt><dd>" + html_text(full.isrc) + "</dd>\n";
	out += "<dt>Last played</dt><dd>" + html_text(format_time_utc(track.time_played)) + "</dd>";
	out += "<dt>Last updated</dt><dd>" + html_text(format_time_utc(track.time_synced)) + "</dd>";
	out += "<dt>Last prefetched</dt><dd>" + html_text(format_time_utc(track.time_prefetched)) + "</dd>";
	out += "<dt>Diskcache</dt><dd><a href='/diskcache/track/" + url_part(id) + ".html'>Diskcache info</a></dd>\n";
	out += "<dt>Calculated resource</dt><dd>" + html_text(peers.track_db->get_flagged_resource_key().to_string()) +
	       "</dd>\n</dl>";
}

void print_resources(const page_peers &peers, std::string &out, const qarn_track_full &full)
{
	const qarn_track_full_resource_key current = peers.track_db->get_flagged_resource_key();
	out += "<h3>Resources</h3><table><thead><tr><th>Key</th><th>Active</th><th>Offline</th><th>Parts</th></tr></thead>"
	       "<tbody>";
	for (const auto &[key, value] : full.resources) {
		out += "<tr><td>" + html_text(key.to_string()) + "</td>\n";
		out += std::string("<td>") + yes_no_upper(key.get_hash() == current.get_hash()) + "</td>\n";
		out += std::string("<td>") + yes_no_upper(!is_all_resources_valid(value, key)) + "</td>\n";
		out += "<td><table><thead><tr><th>Part</th><th>Of</th><th>Offline</th><th>Type</th><th>Size</th></tr></thead>"
		       "<tbody>";
		const int32_t parts = std::clamp(value.total_parts, 0, qarn_track_full_resource_value::MAX_PARTS);
		for (int32_t i = 0; i < parts; ++i)
			out += fmt::sprintf("<tr><td>%d</td><td>%d</td><td>%s</td><td>%s</td><td>%d</td></tr>\n", i, parts,
					    yes_no_upper(value.part_size[i] != 0), content_type_to_string(value.part_content_type[i]),
					    value.part_size[i]);
		out += "</tbody></table></td></tr>";
	}
	out += "</tbody></table>";
}

void print_etag(const page_peers &peers, std::string &out, const qarn_track &track)
{
	const int64_t validity = peers.config != nullptr ? peers.config->get_int("prefetch", "etag_validity_secs", nullptr) : 0;
	out += "<h4>ETag</h4><table><tbody><tr style='text-align: left;'><th>ETag</th><th>Last updated</th><th>Next update "
	       "at</th></tr><tr><td>" +
	       html_text(track.etag) + "</td><td>" + html_text(format_time_utc(track.time_synced)) + "</td><td>" +
	       html_text(format_time_utc(track.time_synced + validity * NS_PER_SEC)) + "</td></tr>\n</tbody></table>";
}

} // namespace

ret_t page_set::track_html(const page_request &request)
{
	const qarn_track_id id(matched_id(request));
	qarn_track *track = nullptr;
	qarn_track_full full;
	if (peers_.track_db == nullptr || id.view().empty() || peers_.track_db->get(id, &track) || track == nullptr ||
	    peers_.track_db->load_track_full(track, full))
		return QARN_RET(FAIL_NOT_FOUND, "");
	// A copy: the index record may move while the page is built.
	const qarn_track record = *track;
	return send_page(request, "Track", [this, &record, &full](const page_settings &, std::string &out) {
		const std::string id_text(record.id.view());
		out += "<h3>" + html_text(full.title) + " <small>Track</small></h3>\n";
		if (full.get_image_url().has_value() && (record.flags & track_flag::IMAGE_DOWNLOADED) != 0)
			out += "<p><img src='/albumart/track/" + url_part(id_text) +
			       ".jpg' style='width: 100px; height: 100px;'></p>\n";
		print_track_facts(peers_, out, record, full);
		print_resources(peers_, out, full);
		const std::string size = html_text(format_byte_size(total_size(full)));
		out += "<table><tbody><tr><td>Total size</td><td>" + size + "</td><td></td></tr>\n";
		out += "<tr><td>Diskcache</td><td><a href='/diskcache/track/" + url_part(id_text) +
		       ".html'>info</a></td><td></td></tr>\n</tbody></table>";
		print_etag(peers_, out, record);
		return ret_t{};
	});
}

ret_t page_set::collection_html(const page_request &request)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const std::string id = matched_id(request);
	if (id.empty())
		return QARN_RET(FAIL_BAD_DATA, "");
	if (peers_.collection_db == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "no collection database");
	if (id == qarn_queue_collection::ID)
		return send_page(request, "Collection", [this](const page_settings &, std::string &out) {
			render_queue_collection_html(peers_, out);
			return ret_t{};
		});
	// A page view never registers a collection: any address would make one,
	// with its fetch task and back-end query.
	std::shared_ptr<qarn_collection> collection = peers_.collection_db->get_collection(id);
	if (collection == nullptr)
		return QARN_RET(FAIL_NOT_FOUND, "unknown collection");
	// The page is written once the statistics are in, whatever the update
	// reports; the completion holds copies, not this page set.
	auto *root = new qarn_root_promise(
		[peers = peers_, settings = settings_, request, collection](qarn_root_promise *, const ret_t &result) {
			if (result)
				QARN_LOG_RET(result, LOG_WEBSERVER, log_severity::INFO);
			std::string out;
			print_head(peers, settings ? settings() : page_settings{}, *request, out, "Collection");
			render_collection_html(peers, out, collection);
			print_tail(peers, out);
			if (ret_t sent = request->buffer_reply(200, out, "text/html"))
				QARN_LOG_RET(sent, LOG_WEBSERVER, log_severity::WARN);
		},
		QARN_FFL);
	root->resolve(collection->update_track_statistics(root));
	return {};
}

ret_t page_set::remote_collection_html(const page_request &request)
{
	const std::string id = matched_id(request);
	if (id.empty())
		return QARN_RET(FAIL_BAD_DATA, "");
	return send_page(request, "Remote Collection", [this, &id](const page_settings &, std::string &out) {
		if (peers_.remote_collections != nullptr)
			peers_.remote_collections->render(out, id, music_admin_url(peers_));
		return ret_t{};
	});
}

} // namespace qarn
