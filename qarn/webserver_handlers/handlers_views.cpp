// The JSON views: playback progress, status, versions, the configuration,
// the modules and the application loop, the log and the metrics.

#include "qarn/app.h"
#include "qarn/build_identity.h"
#include "qarn/config.h"
#include "qarn/config_mask.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/playback_interface.h"
#include "qarn/port_unix.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/webserver_handlers/handlers.h"
#include "util/json.h"

#include <json-c/json_object.h>

#include <optional>

namespace qarn {
namespace {

// What the progress view shows of the entry now playing, copied under the
// timeline lock so that the reply is sent without it.
struct playing_entry {
	std::string track_id;
	double duration = 0;
	std::optional<std::string> local_cover_art;
	std::optional<std::string> color_primary;
	std::optional<std::string> color_accent;
	std::string remote_cover_art;
};

std::optional<playing_entry> copy_playing_entry(const handlers_peers &peers)
{
	if (peers.playback == nullptr || peers.timeline == nullptr)
		return std::nullopt;
	const int32_t pos = peers.playback->get_current_play_pos();
	if (pos < 0)
		return std::nullopt;
	qarn_timeline_entries &entries = peers.timeline->get_entries();
	if (!entries.try_lock_for(QARN_FFL, 200 * NS_PER_MS))
		return std::nullopt;
	std::optional<playing_entry> out;
	if (const qarn_timeline_entry *entry = entries.get(pos)) {
		out.emplace();
		out->track_id = std::string(entry->track_id.view());
		out->duration = entry->get_duration_seconds();
		qarn_track *track = nullptr;
		qarn_track_full full;
		if (peers.track_db != nullptr && !peers.track_db->get(entry->track_id, &track) && track != nullptr &&
		    !peers.track_db->load_track_full(track, full)) {
			if (const auto image = full.get_image_url()) {
				out->remote_cover_art = std::string(*image);
				if ((track->flags & track_flag::IMAGE_DOWNLOADED) != 0)
					out->local_cover_art = "/albumart/track/" + out->track_id + ".jpg";
			}
			out->color_primary = full.album_color_primary;
			out->color_accent = full.album_color_accent;
		}
		if (out->remote_cover_art.empty() && entry->image_url)
			out->remote_cover_art = entry->image_url->to_string();
	}
	entries.unlock(QARN_FFL);
	return out;
}

} // namespace

ret_t qarn_webserver_handlers::progress(const request_ptr_t &request)
{
	json_ptr o = json_make_object();
	const std::optional<playing_entry> playing = copy_playing_entry(peers_);
	double duration = 0;
	if (playing) {
		json_add_string(o.get(), "track_id", playing->track_id);
		duration = playing->duration;
		json_add_double(o.get(), "duration", duration);
		if (playing->local_cover_art)
			json_add_string(o.get(), "local_cover_art", *playing->local_cover_art);
		if (playing->color_primary)
			json_add_string(o.get(), "album_color_primary", *playing->color_primary);
		if (playing->color_accent)
			json_add_string(o.get(), "album_color_accent", *playing->color_accent);
		json_add_string(o.get(), "remote_cover_art", playing->remote_cover_art);
	}
	qarn_playback_interface *playback = peers_.playback;
	const double played = playback != nullptr ? playback->get_position_in_entry() : 0.0;
	json_add_bool(o.get(), "is_paused", playback != nullptr && playback->is_paused());
	json_add_int(o.get(), "volume", playback != nullptr ? playback->get_volume() : 0);
	json_add_double(o.get(), "play_time", played);
	if (duration > 0)
		json_add_double(o.get(), "played_percent", played / duration * 100.0);
	json_add_string(o.get(), "timeline_version", std::to_string(timeline_version));
	return request->json_reply(200, o.get());
}

ret_t qarn_webserver_handlers::get_status(const request_ptr_t &request)
{
	json_ptr o = json_make_object();
	json_object *ips = json_object_new_array();
	for (const std::string &address : get_interface_addresses())
		json_object_array_add(ips, json_object_new_string(address.c_str()));
	json_object_object_add(o.get(), "ip", ips);
	json_add_double(o.get(), "global_server_time_offset", static_cast<double>(get_clock_offset()) / 1e9);
	json_add_string(o.get(), "user_agent", peers_.session != nullptr ? peers_.session->get_user_agent() : "");
	memory_info memory;
	QARN_LOG_FAILURE(get_memory_info(memory), LOG_CORVO, log_severity::ERROR);
	json_object *sys = json_object_new_object();
	const std::pair<const char *, uint64_t> figures[] = {{"working_set", memory.current_working_set},
							      {"total_virtual_memory", memory.total_virtual_memory},
							      {"available_virtual_memory", memory.available_virtual_memory}};
	for (const auto &[key, value] : figures)
		if (value != 0)
			json_object_object_add(sys, key, json_new_byte_size(static_cast<int64_t>(value)).release());
	json_object_object_add(o.get(), "sys_info", sys);
	return request->json_reply(200, o.get());
}

ret_t qarn_webserver_handlers::get_version(const request_ptr_t &request)
{
	json_ptr o = json_make_object();
	json_add_cstr(o.get(), "remote_version", BUILD_VERSION);
	json_add_cstr(o.get(), "corvo_version", BUILD_VERSION);
	json_add_cstr(o.get(), "git_commit", BUILD_SOURCE_REVISION);
	json_add_cstr(o.get(), "build_number", BUILD_NUMBER);
	json_add_cstr(o.get(), "platform_name", BUILD_PLATFORM_NAME);
	return request->json_reply(200, o.get());
}

ret_t qarn_webserver_handlers::get_config(const request_ptr_t &request)
{
	json_ptr dump = peers_.app->get_config().to_json();
	mask_config_credentials(dump.get());
	return request->json_reply(200, dump.get());
}

ret_t qarn_webserver_handlers::get_app(const request_ptr_t &request)
{
	if (peers_.app == nullptr)
		return QARN_RET(FAIL_NOT_FOUND, "");
	return request->json_reply(200, peers_.app->modules_to_json().get());
}

void qarn_webserver_handlers::add_app_select_view()
{
	peers_.webserver->register_handler({"^/app_select.json$", [this](const request_ptr_t &request) {
						    return request->json_reply(200, peers_.app->get_loop().to_json().get());
					    }});
}

ret_t qarn_webserver_handlers::log_buffer(const request_ptr_t &request)
{
	json_ptr records(json_object_new_array());
	if (peers_.log != nullptr) {
		const qarn_log_buffer_interface &buffer = peers_.log->get_log_buffer();
		const auto count = static_cast<int64_t>(buffer.get_size());
		// Index 0 is the newest record; each copy takes the buffer's lock alone.
		for (int64_t i = 0; i < count; ++i)
			json_object_array_add(records.get(), buffer.get_entry(i).to_json().release());
	}
	return request->json_reply(200, records.get());
}

ret_t qarn_webserver_handlers::prometheus(const request_ptr_t &request)
{
	if (peers_.metrics == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "stats module is not loaded thus can not send prometheus to server");
	return request->buffer_reply(200, peers_.metrics->get_metrics().serialize(), metrics_content_type);
}

} // namespace qarn
