// What the device tells the back end: its description, the channel chosen
// on it, its playback state (after applying the back end's) and its
// metrics.

#include "qarn/soundzone/soundzone.h"

#include "qarn/app.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/port_unix.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/request/request_auth.h"
#include "qarn/request/request_manager.h"
#include "qarn/session/play_mode.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"
#include "util/json.h"

#include <json-c/json.h>

#include <algorithm>

namespace qarn {

void play_from_to_json(json_object *out, uint64_t bits, const std::string &channel_id, qarn_channel_type type)
{
	if ((bits & USER_SETTING_PLAY_FROM) == 0 || channel_id.empty() || type == qarn_channel_type::NONE)
		return;
	json_object *play_from = json_object_new_object();
	json_add_string(play_from, "id", channel_id);
	json_add_cstr(play_from, "type", channel_type_name(type));
	json_object_object_add(out, "play_from", play_from);
}

ret_t qarn_soundzone::can_report(const char *not_paired, const char *no_token, bool needs_device) const
{
	if (peers_.auth == nullptr || !peers_.auth->is_paired() || (needs_device && records_.device.id_qarn.empty()))
		return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL, not_paired);
	const std::optional<std::string> token = peers_.auth->get_qarn_access_token();
	if (!token || token->empty())
		return qarn_make_ret(FAIL_MISS_DATA, QARN_FFL, no_token);
	return {};
}

void qarn_soundzone::get_device_json(json_object *out)
{
	if (peers_.session == nullptr)
		return;
	const qarn_config &config = peers_.session->get_config();
	json_add_string(out, "name", config.get_string("display_name", nullptr));
	for (const char *key : {"corvo_version", "app_version", "sdk_version"})
		json_object_object_add(out, key, config.get_object(key, nullptr).release());
	json_add_string(out, "api_type", peers_.app->get_runtime_info().name);
	json_add_string(out, "software_version", config.get_string("corvo_version", "version", nullptr));
	json_add_string(out, "os_version", peers_.session->get_os_version());
	json_add_string(out, "platform", config.get_string("platform", nullptr));
	json_add_string(out, "device_type", config.get_string("device_type", nullptr));
	json_ptr capabilities = config.get_object("capabilities", nullptr);
	if (!json_object_is_type(capabilities.get(), json_type_object))
		capabilities = json_make_object();
	if (records_.zone.content_provider == content_provider_id::VADURID)
		for (const char *key : {"medium_bitrate", "high_bitrate", "volume_eq"})
			json_add_bool(capabilities.get(), key, true);
	if (playback_plan_enabled(config))
		json_add_bool(capabilities.get(), "vesk", true);
	json_object_object_add(out, "capabilities", capabilities.release());
}

ret_t qarn_soundzone::put_device(qarn_promise *promise)
{
	if (ret_t r = can_report("Device not paired", "", false))
		return r;
	const std::string id = records_.device.id_qarn;
	// Without an id the PUT would address the collection of devices.
	if (id.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "No device id to put the device under");
	auto request = std::make_shared<qarn_request_auth>(peers_.session->get_config(), "/devices/%s", id);
	request->req.request_json = json_make_object();
	get_device_json(request->req.request_json.get());
	request->req.flags |= REQUEST_FLAG_PUT | REQUEST_FLAG_JSON;
	return perform(promise, request, [this](const ret_t &result, qarn_request &reply) -> ret_t {
		if (result)
			return result;
		if (reply.resp.response_json == nullptr)
			return QARN_RET(FAIL_REQUEST, "Device: Empty json reply");
		load_device_json(reply.resp.response_json.get());
		return {};
	});
}

ret_t qarn_soundzone::put_soundzone(qarn_promise *promise)
{
	if (ret_t r = can_report("Device not paired", "", false))
		return r;
	const std::string id = records_.zone.id;
	if (id.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "No soundzone id to put the zone's settings under");
	write([](soundzone_records &r) {
		r.zone.user_settings_syncing |= r.zone.user_settings_unsynced;
		r.zone.user_settings_unsynced = 0;
	});
	const uint64_t syncing = records_.zone.user_settings_syncing;
	if (syncing == 0)
		return {};
	auto request = std::make_shared<qarn_request_auth>(peers_.session->get_config(), "/sound_zones/%s", id);
	request->req.request_json = json_make_object();
	play_from_to_json(request->req.request_json.get(), syncing, records_.zone.channel_id, records_.zone.channel_type);
	// The answer is the zone record, with the zone's remote access code.
	request->req.flags = REQUEST_FLAG_PUT | REQUEST_FLAG_API_VERSION | REQUEST_FLAG_JSON | REQUEST_FLAG_QUIET;
	return perform(promise, request,
		       [this](const ret_t &result, qarn_request &reply) { return put_soundzone_done(result, reply); });
}

ret_t qarn_soundzone::put_soundzone_done(const ret_t &result, qarn_request &reply)
{
	// The bits stay in syncing: the next PUT sends them with any new ones.
	if (result)
		return result;
	if (reply.resp.response_json == nullptr)
		return QARN_RET(FAIL_REQUEST, "Soundzone: Empty json reply (on put)");
	write([](soundzone_records &r) { r.zone.user_settings_syncing = 0; });
	return load_soundzone_json(reply.resp.response_json.get(), false);
}

ret_t qarn_soundzone::request_playback_state(qarn_promise *promise)
{
	if (ret_t r = can_report("", "Missing qarn access token", true))
		return r;
	auto request = std::make_shared<qarn_request_auth>(peers_.session->get_config(), "/devices/%s/playback_state",
							   records_.device.id_qarn);
	return perform(promise, request, [this](const ret_t &result, qarn_request &reply) {
		return request_playback_state_done(result, reply);
	});
}

ret_t qarn_soundzone::request_playback_state_done(const ret_t &result, qarn_request &reply)
{
	if (result)
		return result;
	has_requested_playback_state_ = true;
	ret_t loaded = load_playback_state(reply.resp.response_json.get());
	update_channel_state();
	return loaded;
}

ret_t qarn_soundzone::load_playback_state(json_object *state)
{
	QARN_LOG(LOG_SOUNDZONE, log_severity::INFO)
		.append_cstr("Loading remote playback state: '")
		.append_kv({"playback_state", state != nullptr ? json_to_string(state) : "null"})
		.append_cstr("'");
	if (state == nullptr)
		return {};
	if (!json_object_is_type(state, json_type_object))
		return QARN_RET(FAIL_BAD_DATA, "The playback state is no object");
	const int32_t volume = json_get_int(state, "volume", -1);
	if (volume > 100 || (volume < 0 && json_get_object(state, "volume") != nullptr))
		QARN_LOG(LOG_SOUNDZONE, log_severity::WARN)
			.append_cstr("Remote volume out of 0-100: ")
			.append_kv({"volume", volume})
			.append_cstr(volume > 100 ? ", taken as 100" : ", left out");
	if (volume > 0 && peers_.playback != nullptr)
		QARN_LOG_FAILURE(peers_.playback->set_volume(std::min(volume, 100)), LOG_CORVO, log_severity::ERROR);
	if (const char *order = json_get_cstr(state, "playback_order"); order != nullptr) {
		play_mode_setting mode = PLAY_MODE_AUTO;
		if (ret_t r = parse_play_mode(order, mode))
			QARN_LOG_FAILURE(r, LOG_SOUNDZONE, log_severity::WARN);
		else if (peers_.session != nullptr)
			QARN_LOG_FAILURE(peers_.session->set_play_mode(mode, QARN_FFL), LOG_SOUNDZONE, log_severity::WARN);
	}
	qarn_config &config = peers_.session->get_config();
	// The host's start option wins; a state that says nothing of the
	// pause leaves it as it is.
	json_object *paused_value = json_get_object(state, "paused");
	if (config.level_has_key(config_level::ARGUMENT, "playback_paused") || paused_value == nullptr ||
	    json_object_is_type(paused_value, json_type_null))
		return {};
	const bool paused = json_get_bool(state, "paused", false);
	if (paused == config.get_bool("playback_paused", nullptr, false))
		return {};
	QARN_LOG(LOG_SOUNDZONE, log_severity::INFO)
		.append_cstr("Updating paused state to match playback_state: ")
		.append_kv({"pause", paused});
	if (peers_.playback == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No playback module to pause");
	return peers_.playback->set_paused(paused, QARN_FFL);
}

json_ptr qarn_soundzone::get_playback_state_json()
{
	const qarn_config &config = peers_.session->get_config();
	json_ptr out = json_make_object();
	json_object *o = out.get();
	json_add_int(o, "volume", peers_.playback != nullptr ? peers_.playback->get_volume() : 0);
	json_add_bool(o, "paused", config.get_bool("playback_paused", nullptr, false));
	json_add_cstr(o, "playback_order", play_mode_text(peers_.session->get_play_mode()));
	channel_start_end next;
	const std::string channel_id = records_.zone.channel_id;
	const qarn_channel_type type = records_.zone.channel_type;
	if (!channel_id.empty() && type != qarn_channel_type::NONE && peers_.channels != nullptr)
		if (std::shared_ptr<qarn_channel_interface> channel = peers_.channels->get_or_create(channel_id, type))
			(void)channel->get_next_start_end_time(qarn_now(), &next);
	json_object_object_add(o, "iso8601_next_slot_start", json_new_time_compact(next.start).release());
	const channel_state state =
		peers_.scheduler != nullptr ? peers_.scheduler->get_channel_state_now() : channel_state::unknown;
	json_add_cstr(o, "slot_state", channel_state_name(state));
	return out;
}

ret_t qarn_soundzone::post_playback_state(qarn_promise *promise)
{
	update_channel_state();
	if (ret_t r = can_report("Device is not paired", "Missing qarn access token", true))
		return r;
	if (!has_requested_playback_state_)
		return QARN_RET(FAIL_MISS_DATA, "Waiting for has_requested_playback_state");
	if (peers_.requests == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "No request manager for the sound zone");
	auto request = std::make_shared<qarn_request_auth>(peers_.session->get_config(), "/devices/%s/playback_state",
							   records_.device.id_qarn);
	request->req.request_json = get_playback_state_json();
	return peers_.requests->perform_promise(request, promise, QARN_FFL);
}

device_metrics qarn_soundzone::get_current_metrics()
{
	device_metrics m;
	if (peers_.diskcache != nullptr) {
		if (peers_.diskcache->is_enabled()) {
			disk_info info;
			if (ret_t r = get_disk_info(peers_.diskcache->get_full_diskcache_dir(), info)) {
				QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
			} else {
				m.disk_free_mb = bytes_to_mb(static_cast<int64_t>(info.available_bytes));
				m.disk_total_mb = bytes_to_mb(static_cast<int64_t>(info.total_bytes));
			}
			int32_t files = 0;
			int64_t bytes = 0;
			if (ret_t r = peers_.diskcache->compute_size(&files, &bytes))
				QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
			else
				m.disk_used_mb = bytes_to_mb(bytes);
		}
		m.max_cache_mb = bytes_to_mb(peers_.diskcache->get_max_bytes());
	}
	if (peers_.track_db != nullptr)
		m.cached_minutes = seconds_to_minutes(peers_.track_db->offline_duration_secs());
	if (peers_.prefetch != nullptr)
		m.last_time_download_completed = peers_.prefetch->get_last_time_completed();
	m.iso8601_updated_at = qarn_now();
	return m;
}

ret_t qarn_soundzone::post_device_metrics(qarn_promise *promise)
{
	if (ret_t r = can_report("", "", true))
		return r;
	if (peers_.requests == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "No request manager for the sound zone");
	auto request = std::make_shared<qarn_request_auth>(peers_.session->get_config(), "/devices/%s/metrics",
							   records_.device.id_qarn);
	request->req.request_json = get_current_metrics().to_json();
	return peers_.requests->perform_promise(request, promise, QARN_FFL);
}

} // namespace qarn
