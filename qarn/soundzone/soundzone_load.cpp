// Loading the back end's records: the three polls, the acceptance of each
// record, applying it (fields, configuration level, channel, content
// provider, time zone, the zone's error list), the sign-in reply's ids, and
// the channel the device chooses itself.

#include "qarn/soundzone/soundzone.h"

#include "qarn/app.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/config.h"
#include "qarn/config_remote.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"
#include "qarn/playback_interface.h"
#include "qarn/request/request.h"
#include "qarn/request/request_auth.h"
#include "qarn/request/request_manager.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/util/promise.h"
#include "util/json.h"
#include "util/string.h"
#include "util/thread_role.h"

#include <fmt/printf.h>
#include <json-c/json.h>

#include <algorithm>
#include <cmath>

namespace qarn {
namespace {

bool present(json_object *value)
{
	return value != nullptr && !json_object_is_type(value, json_type_null);
}

// The record's id; null when it has none, or another type in its place (a
// number or an object taken as its text would be a zone of no one's).
const char *record_id(json_object *record)
{
	json_object *id = json_get_object(record, "id");
	return json_object_is_type(id, json_type_string) ? json_object_get_string(id) : nullptr;
}

// The start of every record's load: an object, whose id (null when it has
// none) and time are read and logged.
ret_t read_record(json_object *record, const char *what, const char *log_text, const char *log_key,
		  const char *&id, double &seconds)
{
	if (!json_object_is_type(record, json_type_object))
		return QARN_RET(FAIL_BAD_DATA, "The %s record is no object", what);
	id = record_id(record);
	QARN_LOG(LOG_SOUNDZONE, log_severity::INFO).append_cstr(log_text).append_kv({log_key, id != nullptr ? id : "<null>"});
	seconds = json_get_time_seconds(record, "iso8601_updated_at", 0);
	return {};
}

time_point_ns to_ns(double seconds)
{
	const double ns = seconds * 1e9;
	if (!std::isfinite(ns))
		return 0;
	return static_cast<time_point_ns>(std::clamp(ns, -9.2e18, 9.2e18));
}

double to_seconds_d(time_point_ns t)
{
	return static_cast<double>(t) / 1e9;
}

qarn_channel_type channel_type_from_text(const std::string &text)
{
	if (text == "schedule")
		return qarn_channel_type::SCHEDULE;
	if (text == "collection")
		return qarn_channel_type::COLLECTION;
	return qarn_channel_type::NONE;
}

void log_age(const char *text, const char *key, double age)
{
	QARN_LOG(LOG_SOUNDZONE, log_severity::INFO)
		.append_cstr(text)
		.append_kv({key, fmt::sprintf("%.3f", age)})
		.append_cstr("s");
}

} // namespace

ret_t qarn_soundzone::can_request() const
{
	if (peers_.auth == nullptr || !peers_.auth->is_paired())
		return QARN_RET(FAIL_UNAVAILABLE, "Device not paired");
	const std::optional<std::string> token = peers_.auth->get_qarn_access_token();
	if (!token || token->empty())
		return qarn_make_ret(FAIL_MISS_DATA, QARN_FFL);
	return {};
}

ret_t qarn_soundzone::perform(qarn_promise *parent, std::shared_ptr<qarn_request> request,
			      std::function<ret_t(const ret_t &, qarn_request &)> done)
{
	if (peers_.requests == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "No request manager for the sound zone");
	auto *child = new qarn_promise_fnc_child(
		parent, [request, done = std::move(done)](qarn_promise *, ret_t result) { return done(result, *request); },
		QARN_FFL);
	child->resolve(peers_.requests->perform_promise(request, child, QARN_FFL));
	return {};
}

ret_t qarn_soundzone::request_soundzone(qarn_promise *promise)
{
	if (ret_t r = can_request())
		return r;
	const std::string id = records_.zone.id;
	if (id.empty())
		return QARN_RET(FAIL_MISS_DATA, "No soundzone ID, can't request soundzone of course.");
	auto request = std::make_shared<qarn_request_auth>(peers_.session->get_config(), "/sound_zones/%s", id);
	// The zone record carries the zone's remote access code.
	request->req.flags |= REQUEST_FLAG_QUIET;
	return perform(promise, request, [this](const ret_t &result, qarn_request &reply) -> ret_t {
		if (!result)
			return load_soundzone_json(reply.resp.response_json.get(), false);
		if (reply.resp.resp_code == 403 && peers_.auth != nullptr)
			peers_.auth->notify(REASON_NO_SOUNDZONE);
		return result;
	});
}

ret_t qarn_soundzone::request_location(qarn_promise *promise)
{
	if (ret_t r = can_request())
		return r;
	const std::string id = records_.location.id;
	if (id.empty())
		return QARN_RET(FAIL_MISS_DATA, "Could not fetch location data - location ID empty");
	auto request = std::make_shared<qarn_request_auth>(peers_.session->get_config(), "/locations/%s", id);
	return perform(promise, request, [this](const ret_t &result, qarn_request &reply) -> ret_t {
		ret_t outcome = result;
		// Refused at the location: the sign-in may know the new one.
		if (reply.resp.resp_code == 403 && peers_.tasks != nullptr)
			outcome = ret_chain(outcome, peers_.tasks->run_in("auth::authenticate", 15 * NS_PER_SEC, QARN_FFL));
		if (outcome)
			return outcome;
		ret_t loaded = load_location_json(reply.resp.response_json.get(), false);
		QARN_LOG_FAILURE(peers_.app->fire_event_no_data(L_UPDATE_LOCATION, qarn_now(), QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
		return loaded;
	});
}

ret_t qarn_soundzone::request_account(qarn_promise *promise)
{
	if (ret_t r = can_request())
		return r;
	const std::string id = records_.account.id;
	if (id.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "No account id");
	auto request = std::make_shared<qarn_request_auth>(peers_.session->get_config(), "/accounts/%s", id);
	return perform(promise, request, [this](const ret_t &result, qarn_request &reply) -> ret_t {
		if (result)
			return result;
		ret_t loaded = load_account_json(reply.resp.response_json.get(), false);
		QARN_LOG_FAILURE(peers_.app->fire_event_no_data(L_UPDATE_ACCOUNT, qarn_now(), QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
		return loaded;
	});
}

json_ptr qarn_soundzone::remote_level(json_object *record, bool with_flags, const char *source, config_level level)
{
	json_object *settings = json_get_object(record, "settings");
	json_ptr combined = json_make_object();
	if (json_object_is_type(settings, json_type_object))
		combined = json_deep_copy(settings);
	else if (present(settings))
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("The settings of the %s are no object and are left out", source));
	json_object *flags = json_get_object(record, "feature_flags");
	if (with_flags && present(flags))
		json_object_object_add(combined.get(), "feature_flags", json_deep_copy(flags).release());
	return filter_remote_settings(peers_.session->get_config(), combined.get(), source, level);
}

void qarn_soundzone::apply_zone_settings(json_object *record)
{
	qarn_config &config = peers_.session->get_config();
	json_ptr level = remote_level(record, true, "sound zone", config_level::SOUNDZONE);
	// A zone's default volume is where a new device starts; a volume set
	// on the device (or a seed before) stays.
	json_object *settings = json_get_object(record, "settings");
	if (present(settings) && !config.get_object("playback_volume", nullptr)) {
		int32_t v = config.get_int("default_volume", nullptr, -1);
		if (v < 0)
			v = json_get_int(settings, "default_volume", -1);
		if (v >= 0)
			config.set_int(config_level::RUNTIME, std::min(v, 100), "playback_volume", nullptr);
	}
	config.replace_config(config_level::SOUNDZONE, level);
}

void qarn_soundzone::take_new_pairing(json_object *record, const char *received_id)
{
	const std::string stored = records_.zone.id;
	const std::string device = records_.device.id_qarn;
	if (stored.empty() || received_id == nullptr || stored == received_id || device.empty())
		return;
	const char *named = present(json_get_object(record, "device")) ? json_get_cstr(record, "device") : nullptr;
	if (named == nullptr || device != named)
		return;
	// The device was paired to another zone: the new zone's records are
	// taken, and a new sign-in brings its location.
	QARN_LOG(LOG_SOUNDZONE, log_severity::NOTICE)
		.append_cstr("Soundzone id changed from")
		.append_kv({"old_soundzone_str", stored})
		.append_cstr(" to ")
		.append_kv({"new_soundzone_str", received_id});
	write([&](soundzone_records &r) {
		r.zone.id = received_id;
		r.zone.updated_at = 0;
		r.zone.user_settings_unsynced = 0;
		r.zone.user_settings_syncing = 0;
	});
	QARN_LOG_FAILURE(peers_.app->fire_event_no_data(SOUNDZONE_ID_CHANGED, qarn_now(), QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
	if (peers_.tasks != nullptr)
		QARN_LOG_FAILURE(peers_.tasks->run_now("auth::authenticate", QARN_FFL), LOG_CORVO, log_severity::ERROR);
}

ret_t qarn_soundzone::load_soundzone_json(json_object *record, bool pushed)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const char *id = nullptr;
	double seconds = 0;
	if (ret_t r = read_record(record, "sound zone", "Load soundzone json id: ", "sz_id", id, seconds))
		return r;
	if (seconds == 0)
		return QARN_RET(FAIL_BAD_DATA, "updated_at is zero");
	take_new_pairing(record, id);
	if (ret_t refused = accepts_data(records_.zone.id, records_.zone.updated_at, pushed, id, seconds))
		return refused;
	log_age("Soundzone loaded, age: ", "sz_age", to_seconds_d(records_.zone.updated_at) - seconds);

	apply_zone_settings(record);
	const std::string access_code = json_get_string(record, "access_code");
	// The web interface's password: masked in every later record.
	set_log_secrets("soundzone", {access_code});
	write([&](soundzone_records &r) {
		r.zone.short_id = json_get_string(record, "short_id");
		r.zone.remote_access_code = access_code;
		r.zone.display_url = json_get_string(record, "display_url");
	});
	const std::string provider_text = json_get_string(record, "content_provider");
	const std::optional<content_provider_id> provider = content_provider_from_name(provider_text);
	if (!provider || *provider == content_provider_id::NONE)
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("unknown engine/content_provider '%s'", provider_text));
	set_content_provider_id(provider.value_or(content_provider_id::NONE));

	const std::string previous_channel = records_.zone.channel_id;
	ret_t result = peers_.auth != nullptr ? peers_.auth->load_soundzone(record)
					      : QARN_RET(FAIL_UNAVAILABLE, "No authentication module");
	if (!result) {
		const std::string account = json_get_string(record, "account");
		if (account.empty())
			QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("Ignoring zero length account");
		write([&](soundzone_records &r) {
			if (!account.empty() && account != r.account.id) {
				r.account.id = account;
				r.account.updated_at = 0;
			}
			r.zone.name = json_get_string(record, "name");
		});
		result = ret_chain(result, apply_zone_channel(record));
	} else {
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("Soundzone auth failed, resetting authentication data");
		write([](soundzone_records &r) {
			r.account = {};
			r.location = {};
			r.zone = {};
		});
	}
	if (records_.zone.channel_id != previous_channel)
		result = ret_chain(result, announce_channel_change(previous_channel));
	if (json_object *errors = json_get_object(record, "errors"); present(errors) && peers_.errors != nullptr)
		result = ret_chain(result, peers_.errors->sync_errors_from_remote(errors));
	write([&](soundzone_records &r) { r.zone.updated_at = to_ns(seconds); });
	return ret_chain(result, peers_.app->fire_event_no_data(UPDATE_SOUNDZONE, qarn_now(), QARN_FFL));
}

ret_t qarn_soundzone::apply_zone_channel(json_object *record)
{
	json_object *play_from = json_get_object(record, "play_from");
	if (!present(play_from)) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("play_from missing in soundzone: '%s'", records_.zone.id));
		return {};
	}
	if (((records_.zone.user_settings_unsynced | records_.zone.user_settings_syncing) & USER_SETTING_PLAY_FROM) != 0) {
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_cstr("pending client->server sync on play_from, triggering put task");
		return run_soon(PUT_SOUNDZONE, QARN_FFL);
	}
	const std::string id = json_get_string(play_from, "id");
	const std::string type_text = json_get_string(play_from, "type");
	const qarn_channel_type type = channel_type_from_text(type_text);
	if (type == qarn_channel_type::NONE) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Unknown channel id: '%s' type '%s'", id, type_text));
		return {};
	}
	const bool changed = id != records_.zone.channel_id;
	write([&](soundzone_records &r) {
		if (changed) {
			r.zone.last_assignment_change = qarn_now();
			r.zone.channel_id = id;
			r.zone.channel_id_hash = fnv1a_32_cstr(id.c_str());
		}
		r.zone.channel_type = type;
	});
	if (changed && peers_.channels != nullptr)
		peers_.channels->set_recent_channel(id, type);
	return {};
}

ret_t qarn_soundzone::announce_channel_change(const std::string &previous)
{
	const std::string now = records_.zone.channel_id;
	QARN_LOG(LOG_SOUNDZONE, log_severity::INFO)
		.append_cstr(now.empty() ? "No qarn channel" : "Found new qarn channel")
		.append_cstr(" '")
		.append_kv({"chan_id_new", now})
		.append_cstr("' (previously '")
		.append_kv({"chan_id_old", previous})
		.append_cstr("'). Clearing future and slots.");
	ret_t result = peers_.app->fire_event_no_data(PLAYBACK_SOURCE_CHANGED, qarn_now(), QARN_FFL);
	if (now.empty() && peers_.auth != nullptr && peers_.auth->is_paired())
		QARN_LOG_FAILURE(peers_.app->fire_event_no_data(L_SLOTS_DID_CHANGE, qarn_now(), QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
	return result;
}

ret_t qarn_soundzone::load_location_json(json_object *record, bool pushed)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const char *id = nullptr;
	double seconds = 0;
	if (ret_t r = read_record(record, "location", "Load locations json id: ", "loc_id", id, seconds))
		return r;
	if (ret_t refused = accepts_data(records_.location.id, records_.location.updated_at, pushed, id, seconds))
		return refused;
	log_age("Location loaded, age: ", "loc_age", to_seconds_d(records_.location.updated_at) - seconds);

	// Without a name (or with another type in its place) the zone in force
	// stays: the last record's name may be one the zone data refused, and
	// would be tried (and told) again.
	std::string timezone = records_.zone.timezone;
	if (json_object *name = json_get_object(record, "timezone"); json_object_is_type(name, json_type_string)) {
		timezone = json_object_get_string(name);
	} else {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Timezone missing from location: '%s'", records_.location.id));
		if (!timezone.empty() && peers_.timezone != nullptr && peers_.timezone->has_zone())
			timezone = peers_.timezone->get_olson();
	}
	location_record location = records_.location;
	location.name = json_get_string(record, "name");
	location.postal_code = json_get_string(record, "postal_code");
	location.address = json_get_string(record, "address");
	location.city = json_get_string(record, "city");
	location.iso_country = json_get_string(record, "iso_country");
	location.state = json_get_string(record, "state");
	if (json_object *coord = json_get_object(record, "coordinates"); present(coord))
		location.coord = {json_get_double(coord, "lat", 0), json_get_double(coord, "lon", 0)};
	location.updated_at = to_ns(seconds);
	json_ptr level = remote_level(record, true, "location", config_level::LOCATION);
	peers_.session->get_config().replace_config(config_level::LOCATION, level);
	write([&](soundzone_records &r) {
		r.location = std::move(location);
		r.zone.timezone = timezone;
	});
	ret_t result = update_location_data();
	QARN_LOG_FAILURE(peers_.app->fire_event_no_data(LOCATION_UPDATED, qarn_now(), QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
	return result;
}

ret_t qarn_soundzone::update_location_data()
{
	const std::string timezone = records_.zone.timezone;
	ret_t result;
	if (timezone.empty())
		result = QARN_RET(FAIL_MISS_DATA, "Timezone data missing from location");
	else if (peers_.timezone != nullptr) {
		// A name the zone data does not know is recorded where it is
		// refused, once, with the zone kept in force.
		const ret_t refused = peers_.timezone->set_olson(timezone);
		static_cast<void>(refused);
	}
	if (records_.location.iso_country.empty())
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("Location '%s' is missing country information.", records_.location.name));
	return result;
}

ret_t qarn_soundzone::load_account_json(json_object *record, bool pushed)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const char *id = nullptr;
	double seconds = 0;
	if (ret_t r = read_record(record, "account", "Load account json id: ", "acc_id", id, seconds))
		return r;
	if (ret_t refused = accepts_data(records_.account.id, records_.account.updated_at, pushed, id, seconds))
		return refused;
	log_age("Account loaded, age: ", "ac_age", seconds - to_seconds_d(records_.account.updated_at));
	json_ptr level = remote_level(record, true, "account", config_level::ACCOUNT);
	peers_.session->get_config().replace_config(config_level::ACCOUNT, level);
	write([&](soundzone_records &r) {
		r.account.business_name = json_get_string(record, "business_name");
		r.account.business_type = json_get_string(record, "business_type");
		r.account.demo = json_get_bool(record, "demo", false);
		r.account.updated_at = to_ns(seconds);
	});
	return {};
}

void qarn_soundzone::load_device_json(json_object *record)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (!json_object_is_type(record, json_type_object)) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("The device record is no object, left unapplied");
		return;
	}
	json_ptr level = remote_level(record, false, "device", config_level::DEVICE);
	peers_.session->get_config().replace_config(config_level::DEVICE, level);
	write([&](soundzone_records &r) {
		r.device.label = json_get_string(record, "label");
		r.device.description = json_get_string(record, "description");
	});
	QARN_LOG_FAILURE(peers_.app->fire_event_no_data(L_UPDATE_DEVICE, 0, QARN_FFL), LOG_CORVO, log_severity::ERROR);
}

void qarn_soundzone::load_auth_json(json_object *reply)
{
	QARN_ASSERT_APPLICATION_THREAD();
	json_object *keys = json_get_object(reply, "keys");
	if (!present(json_get_object(reply, "principal")) || !json_object_is_type(keys, json_type_object)) {
		// The sign-in checks this before; a reply without them changes nothing.
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("A sign-in reply without principal or keys is ignored");
		return;
	}
	write([&](soundzone_records &r) { r.device.id_qarn = json_get_string(reply, "principal"); });
	if (!present(json_get_object(keys, "SoundZone"))) {
		if (!records_.zone.id.empty())
			write([](soundzone_records &r) { r.zone = {}; });
		if (peers_.session != nullptr)
			peers_.session->mark_dirty("No soundzone ID");
		return;
	}
	const std::string zone = json_get_string(keys, "SoundZone");
	if (zone != records_.zone.id) {
		QARN_LOG(LOG_SOUNDZONE, log_severity::NOTICE)
			.append_cstr("Soundzone id changed from")
			.append_kv({"old_soundzone_str", records_.zone.id})
			.append_cstr(" to ")
			.append_kv({"new_soundzone_str", zone});
		write([&](soundzone_records &r) {
			r.zone.updated_at = 0;
			r.zone.id = zone;
		});
		QARN_LOG_FAILURE(peers_.app->fire_event_no_data(SOUNDZONE_ID_CHANGED, qarn_now(), QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
	}
	if (records_.zone.id.empty() || !present(json_get_object(keys, "Location"))) {
		QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("No location ID found in json result.");
		write([](soundzone_records &r) { r.location = {}; });
		return;
	}
	const std::string location = json_get_string(keys, "Location");
	if (location == records_.location.id)
		return;
	QARN_LOG(LOG_SOUNDZONE, log_severity::NOTICE)
		.append_cstr("Location id changed from")
		.append_kv({"old_location_str", records_.location.id})
		.append_cstr(" to ")
		.append_kv({"new_location_str", location});
	write([&](soundzone_records &r) {
		r.location.id = location;
		r.location.updated_at = 0;
	});
}

ret_t qarn_soundzone::set_play_from(const std::string &id, qarn_channel_type type, const qarn_playback_request &request,
				    time_point_ns time)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// While the plan is in charge the service chooses what plays: the
	// request goes to it unchanged.
	if (playback_plan_enabled(peers_.session->get_config())) {
		if (peers_.plan == nullptr)
			return QARN_RET(FAIL_UNSUPPORTED, "No playback plan module takes the play-from");
		return peers_.plan->set_play_from(id, static_cast<int32_t>(type), request);
	}
	std::optional<std::string> current;
	if (peers_.timeline != nullptr && peers_.playback != nullptr) {
		qarn_timeline_entries &entries = peers_.timeline->get_entries();
		const timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
		if (const qarn_timeline_entry *entry = entries.get(peers_.playback->get_current_play_pos()))
			current = std::string(entry->channel_id);
	}
	const bool hand_over = (request.immediate && current && *current != id) ||
			       (type == qarn_channel_type::COLLECTION && request.track);
	if (hand_over && peers_.channels != nullptr)
		if (std::shared_ptr<qarn_channel_interface> channel = peers_.channels->get_or_create(id, type))
			channel->request_playback(request);
	ret_t result = assign_channel(id, type, time);
	if (request.immediate) {
		if (peers_.scheduler != nullptr)
			QARN_LOG_FAILURE(peers_.scheduler->abort_and_reschedule(QARN_FFL), LOG_CORVO, log_severity::ERROR);
		if (peers_.playback != nullptr)
			result = ret_chain(result, peers_.playback->set_paused(false, QARN_FFL));
	}
	return ret_drop_code(std::move(result), FAIL_ALREADY_SET);
}

ret_t qarn_soundzone::assign_channel(const std::string &id, qarn_channel_type type, time_point_ns time)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const std::string previous = records_.zone.channel_id;
	if (previous == id && records_.zone.channel_type == type)
		return qarn_make_ret(FAIL_ALREADY_SET, QARN_FFL);
	write([&](soundzone_records &r) {
		r.zone.last_assignment_change = time;
		r.zone.user_settings_unsynced |= USER_SETTING_PLAY_FROM;
		r.zone.channel_id = id;
		r.zone.channel_id_hash = fnv1a_32_cstr(id.c_str());
		r.zone.channel_type = type;
	});
	if (peers_.channels != nullptr)
		peers_.channels->set_recent_channel(id, type);
	if (ret_t r = announce_channel_change(previous))
		return r;
	return run_soon(PUT_SOUNDZONE, QARN_FFL);
}

void qarn_soundzone::set_content_provider_id(content_provider_id value)
{
	if (value == records_.zone.content_provider)
		return;
	QARN_LOG(LOG_SOUNDZONE, log_severity::INFO)
		.append_cstr("Changing engine_id to ")
		.append_kv({"engine_id", static_cast<int32_t>(value)});
	write([&](soundzone_records &r) { r.zone.content_provider = value; });
	qarn_event event{CONTENT_PROVIDER_CHANGED, qarn_now(), QARN_FFL, static_cast<int32_t>(value)};
	QARN_LOG_FAILURE(peers_.app->fire_event(std::move(event)), LOG_CORVO, log_severity::ERROR);
}

void qarn_soundzone::update_channel_state()
{
	if (peers_.scheduler == nullptr)
		return;
	const channel_state state = peers_.scheduler->get_channel_state_now();
	if (state == channel_state_)
		return;
	QARN_LOG(LOG_SOUNDZONE, log_severity::INFO)
		.append_cstr("Slot state changed from '")
		.append_kv({"old_channel_state", channel_state_name(channel_state_)})
		.append_cstr("' to '")
		.append_kv({"new_channel_state", channel_state_name(state)})
		.append_cstr("'");
	channel_state_ = state;
	qarn_event event{SLOT_STATE_CHANGED, qarn_now(), QARN_FFL, static_cast<int32_t>(state)};
	QARN_LOG_FAILURE(peers_.app->fire_event(std::move(event)), LOG_CORVO, log_severity::ERROR);
}

} // namespace qarn
