// The handlers of pushed record changes: each checks the operation, hands
// the record to the module that owns it, marked as pushed, and starts the
// follow-up work.

#include "qarn/app.h"
#include "qarn/blocked_track_interface.h"
#include "qarn/channel/channel_interface.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/pusher_client/pusher_client.h"
#include "qarn/pusher_client/pusher_handlers.h"
#include "util/json.h"

#include <fmt/printf.h>

#include <array>
#include <string_view>

namespace qarn {
namespace {

constexpr std::array<std::string_view, 4> PLAY_MODES = {"auto", "linear", "shuffle", "smart_shuffle"};

// "crud_op" when there and not null, as text (a non-string as its JSON text).
std::optional<std::string> crud_present(json_object *change)
{
	json_object *op = json_get_object(change, "crud_op");
	if (op == nullptr)
		return std::nullopt;
	return std::string(json_object_get_string(op));
}

// "crud_op" as a string; empty when missing.
std::string crud_text(json_object *change)
{
	json_object *op = json_get_object(change, "crud_op");
	return op != nullptr && json_object_is_type(op, json_type_string) ? json_object_get_string(op) : "";
}

std::string text_of(json_object *record, const char *key)
{
	json_object *value = json_get_object(record, key);
	return value != nullptr ? json_object_get_string(value) : "";
}

std::string short_text(const std::string &text)
{
	return text.substr(0, 200);
}

} // namespace

ret_t qarn_pusher_handlers::check_pushed_settings(json_object *record) const
{
	json_object *mode = json_get_object(json_get_object(record, "settings"), "default_play_mode");
	if (mode == nullptr)
		return {};
	bool known = false;
	if (json_object_is_type(mode, json_type_string)) {
		const std::string_view text = json_object_get_string(mode);
		for (const std::string_view name : PLAY_MODES)
			known = known || text == name;
	} else if (json_object_is_type(mode, json_type_int)) {
		const int64_t number = json_object_get_int64(mode);
		known = number >= 0 && number <= 3;
	}
	if (known)
		return {};
	// Told by the channel's refusals, one record an interval.
	const std::string shown = short_text(json_object_to_json_string(mode));
	return QARN_RET(FAIL_BAD_DATA, "Pushed play mode %s is not one of auto, linear, shuffle, smart_shuffle", shown);
}

ret_t qarn_pusher_handlers::schedule_change_handler(const std::string &, json_object *change)
{
	const std::optional<std::string> op = crud_present(change);
	if (!op)
		return QARN_RET(FAIL, "No crud op");
	if (*op != "Update") {
		QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
			.append_cstr("Ignoring Schedule crud_op ")
			.append_kv({"crud_op", short_text(*op)});
		return {};
	}
	json_object *data = json_get_object(change, "data");
	if (data == nullptr)
		return QARN_RET(FAIL, "Payload error: missing data");
	const std::string id = text_of(data, "id");
	std::shared_ptr<qarn_channel_interface> channel = channel_db ? channel_db->get_channel(id) : nullptr;
	if (!channel)
		return QARN_RET(FAIL, "Unable to get schedule channel with id: '%s'", short_text(id));
	return channel->refresh();
}

ret_t qarn_pusher_handlers::device_change_handler(const std::string &uri, json_object *change)
{
	const std::optional<std::string> op = crud_present(change);
	if (!op)
		return QARN_RET(FAIL, "Crud op missing from JSON");
	if (*op == "Delete") {
		QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::NOTICE).append_cstr("device is requested to delete");
		return task_manager ? task_manager->run_paced(AUTH_TASK, NS_PER_MS, false, QARN_FFL) : QARN_RET(FAIL_UNAVAILABLE, "No task manager");
	}
	if (*op != "Update")
		return QARN_RET(FAIL, "Unexpected crud op for device: '%s'", short_text(*op));
	json_object *data = json_get_object(change, "data");
	if (data == nullptr)
		return {};
	const std::string id = text_of(data, "id");
	QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
		.append_cstr("Loading websocket-pushed device json (updated at '")
		.append_kv({"date_str", short_text(text_of(data, "iso8601_updated_at"))})
		.append_cstr("') (url: '")
		.append_kv({"url", uri})
		.append_cstr("')");
	if (soundzone == nullptr || id != soundzone->get_device_id())
		return QARN_RET(FAIL, "Unknown device id: '%s'", short_text(id));
	if (ret_t refused = check_pushed_settings(data))
		return refused;
	soundzone->load_device_json(data);
	return {};
}

ret_t qarn_pusher_handlers::load_pushed_update(json_object *change, record_loader loader)
{
	const std::optional<std::string> op = crud_present(change);
	if (!op)
		return QARN_RET(FAIL, "Unknown crud op");
	if (*op != "Update")
		return QARN_RET(FAIL, "Unknown crud op %s", short_text(*op));
	json_object *data = json_get_object(change, "data");
	if (data == nullptr)
		return {};
	if (ret_t refused = check_pushed_settings(data))
		return refused;
	if (soundzone == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No sound zone module");
	return (soundzone->*loader)(data, true);
}

ret_t qarn_pusher_handlers::location_change_handler(const std::string &, json_object *change)
{
	QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO).append_cstr("Loading websocket-pushed Location json...");
	if (ret_t refused = load_pushed_update(change, &qarn_soundzone_interface::load_location_json))
		return refused;
	QARN_LOG_FAILURE(app->fire_event_no_data(L_UPDATE_LOCATION, qarn_now(), QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
	return {};
}

ret_t qarn_pusher_handlers::account_change_handler(const std::string &, json_object *change)
{
	QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO).append_cstr("Loading websocket-pushed Account json...");
	if (ret_t refused = load_pushed_update(change, &qarn_soundzone_interface::load_account_json))
		return refused;
	QARN_LOG_FAILURE(app->fire_event_no_data(L_UPDATE_ACCOUNT, qarn_now(), QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
	return {};
}

ret_t qarn_pusher_handlers::device_pair_handler(const std::string &, json_object *change)
{
	QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
		.append_cstr("Got pairing json '")
		.append_kv({"json", redacted_text(change)})
		.append_cstr("'...");
	if (ret_t refused = load_pushed_update(change, &qarn_soundzone_interface::load_soundzone_json))
		return refused;
	ret_t result = app->fire_event_no_data(PAIRING_COMPLETE, qarn_now(), QARN_FFL);
	return ret_chain(result, app->fire_event_no_data(L_UPDATE_DEVICE, qarn_now(), QARN_FFL));
}

ret_t qarn_pusher_handlers::blocked_track_change_handler(const std::string &uri, json_object *change)
{
	const std::string op = crud_text(change);
	if (op != "Create" && op != "Update")
		return QARN_RET(FAIL, "Got unexpected crud_op for '%s': '%s'", uri, short_text(op));
	json_object *data = json_get_object(change, "data");
	if (data == nullptr)
		return QARN_RET(FAIL, "Missing 'data' object for '%s': '%s'", uri, op);
	QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
		.append_cstr("Loading websocket - pushed blocked track update on uri '")
		.append_kv({"uri", uri})
		.append_cstr("': '")
		.append_kv({"json", redacted_text(change)})
		.append_cstr("'");
	if (blocked_track == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No blocked tracks module");
	return blocked_track->apply_json(data);
}

ret_t qarn_pusher_handlers::collection_change_handler(const std::string &uri, json_object *change)
{
	const std::string op = crud_text(change);
	if (op != "Update") {
		QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
			.append_cstr("Got websocket-pushed ")
			.append_kv({"crud_op", short_text(op)})
			.append_cstr(" on uri ")
			.append_kv({"uri", uri})
			.append_cstr(". WIll be ignored.");
		return {};
	}
	json_object *data = json_get_object(change, "data");
	if (data == nullptr)
		return QARN_RET(FAIL, "payload %s error on uri %s: missing data", op, uri);
	const std::string id = text_of(data, "id");
	QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
		.append_string(fmt::sprintf("Got websocket-pushed %s uri %s", op, uri));
	std::shared_ptr<qarn_collection> collection = collection_db ? collection_db->get_collection(id) : nullptr;
	if (!collection) {
		QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
			.append_cstr("Got websocket-pushed ")
			.append_kv({"crud_op", op})
			.append_cstr(" uri ")
			.append_kv({"uri", uri})
			.append_cstr(" on collection ")
			.append_kv({"id", short_text(id)})
			.append_cstr(", but collections is not longer active. Ignoring.");
		return {};
	}
	return collection->request_header_poll(0);
}

ret_t qarn_pusher_handlers::soundzone_change_handler(const std::string &uri, json_object *change)
{
	if (soundzone == nullptr || task_manager == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No sound zone module or task manager");
	const std::string old_channel = soundzone->get_channel_id();
	ret_t result;
	const std::optional<std::string> op = crud_present(change);
	if (!op)
		return QARN_RET(FAIL, "Crud op missing from JSON");
	if (*op != "Update")
		return QARN_RET(FAIL, "Unexpected crud op for soundzones: '%s'", short_text(*op));
	if (json_object *data = json_get_object(change, "data")) {
		const std::string updated = text_of(data, "iso8601_updated_at");
		QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
			.append_cstr("Loading websocket-pushed Soundzone json (updated at ''")
			.append_kv({"date_str", updated.empty() ? std::string("N/A") : short_text(updated)})
			.append_cstr("') (url: '")
			.append_kv({"url", uri})
			.append_cstr("')");
		if (ret_t refused = check_pushed_settings(data))
			return refused;
		const std::string old_zone = soundzone->get_soundzone_id();
		result = soundzone->load_soundzone_json(data, true);
		if (soundzone->get_soundzone_id() != old_zone) {
			if (ret_t failed = task_manager->run_paced(AUTH_TASK, NS_PER_MS, false, QARN_FFL))
				return failed;
		}
		if (result)
			return result;
	}
	const std::string new_channel = soundzone->get_channel_id();
	if (new_channel != old_channel) {
		QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
			.append_cstr("Playback source changed: '")
			.append_kv({"chan_id_new", new_channel})
			.append_cstr("' vs old: '")
			.append_kv({"chan_id_old", old_channel})
			.append_cstr("'");
		result = ret_chain(result, task_manager->run_in(CLEAN_TASK, CLEAN_DELAY, QARN_FFL));
	}
	return ret_chain(result, task_manager->run_now(qarn_pusher_client::SUBSCRIPTIONS_TASK, QARN_FFL));
}

} // namespace qarn
