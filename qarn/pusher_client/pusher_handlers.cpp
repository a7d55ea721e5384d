// The channel table of the push channel and the recomputed subscription set.

#include "qarn/pusher_client/pusher_handlers.h"

#include "qarn/app.h"
#include "qarn/blocked_track_interface.h"
#include "qarn/channel/channel_interface.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/cmd.h"
#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/interfaces/web_views_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/pusher_client/pusher_client.h"
#include "util/json.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

struct channel_row {
	const char *format;
	ret_t (qarn_pusher_handlers::*handler)(const std::string &, json_object *);
	push_payload payload = push_payload::REQUEST;
};

constexpr push_payload RECORD = push_payload::RECORD;
constexpr push_payload CHANGE = push_payload::CHANGE;

constexpr channel_row DEVICE_ROWS[] = {
	{"/devices/%s/rpcclient/rpcserver/ping", &qarn_pusher_handlers::ping_handler},
	{"/devices/%s/rpcclient/rpcserver/action", &qarn_pusher_handlers::corvo_ws_action_handler},
	{"/devices/%s/rpcclient/rpcserver/webserver", &qarn_pusher_handlers::corvo_ws_webserver_handler},
	{"/devices/%s/backend/pair/soundzonechange", &qarn_pusher_handlers::device_pair_handler, RECORD},
	{"/device/%s/emitEvent/Device/devicechange", &qarn_pusher_handlers::device_change_handler, RECORD},
};
constexpr channel_row ACCOUNT_ROWS[] = {
	{"/accounts/%s/Account/Account/ping", &qarn_pusher_handlers::ping_handler},
	{"/accounts/%s/emitEvent/Account/accountchange", &qarn_pusher_handlers::account_change_handler, RECORD},
};
constexpr channel_row SOUNDZONE_ROWS[] = {
	{"/sound_zones/%s/SoundZone/SoundZone/ping", &qarn_pusher_handlers::ping_handler},
	{"/sound_zones/%s/emitEvent/SoundZone/soundzonechange", &qarn_pusher_handlers::soundzone_change_handler, RECORD},
	{"/sound_zones/%s/SoundZone/SoundZone/action", &qarn_pusher_handlers::corvo_ws_action_handler},
	{"/sound_zones/%s/rpcclient/rpcserver/webserver", &qarn_pusher_handlers::corvo_ws_webserver_handler},
	{"/sound_zones/%s/emitEvent/SoundZone/blockedtrackchange", &qarn_pusher_handlers::blocked_track_change_handler, RECORD},
};
constexpr channel_row LOCATION_ROWS[] = {
	{"/locations/%s/Location/Location/ping", &qarn_pusher_handlers::ping_handler},
	{"/locations/%s/emitEvent/Location/locationchange", &qarn_pusher_handlers::location_change_handler, RECORD},
};
constexpr channel_row COLLECTION_ROW = {"/collections/%s/emitEvent/Collection/collectionchange",
					&qarn_pusher_handlers::collection_change_handler, CHANGE};
constexpr channel_row SCHEDULE_ROWS[] = {
	{"/schedules/%s/Schedule/Schedule/ping", &qarn_pusher_handlers::ping_handler},
	{"/schedules/%s/emitEvent/Schedule/schedulechange", &qarn_pusher_handlers::schedule_change_handler, CHANGE},
};

} // namespace

ret_t qarn_pusher_handlers::qarn_init(qarn_application *application)
{
	app = application;
	auth = app->find<qarn_auth_interface>();
	soundzone = app->find<qarn_soundzone_interface>();
	task_manager = app->find<qarn_task_manager_interface>();
	collection_db = app->find<qarn_collection_db_interface>();
	channel_db = app->find<qarn_channel_db_interface>();
	cmd = app->find<qarn_cmd_interface>();
	blocked_track = app->find<qarn_blocked_track_interface>();
	session = app->find<qarn_session_interface>();
	playback = app->find<qarn_playback_interface>();
	web_views = app->find<qarn_web_views_interface>();
	relay.attach(&app->get_loop());
	register_commands();
	return {};
}

void qarn_pusher_handlers::register_commands()
{
	if (cmd == nullptr)
		return;
	cmd->register_command(
		"ws_subscribe",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string uri;
			if (ret_t missing = cmd_get_arg(args, 0, "uri", uri)) {
				done(missing);
				return;
			}
			ret_t subscribed = ws_subscribe(pusher_client, uri, [](const std::string &url, json_object *data) {
				QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::WARN)
					.append_cstr("Got data on handler: '")
					.append_kv({"url", url})
					.append_cstr("' payload: '")
					.append_kv({"json", data != nullptr ? redacted_text(data) : std::string("null")})
					.append_cstr("'");
				return ret_t{};
			});
			done(subscribed ? subscribed : ws_subscriptions_commit(pusher_client));
		},
		CMD_ON_APP_THREAD, qarn_cmd_arg{CMD_ARG_STRING, "uri"});
}

ret_t qarn_pusher_handlers::declare(const std::string &uri, handler_fn handler, push_payload payload)
{
	return ws_subscribe(
		pusher_client, uri,
		[this, handler](const std::string &channel, json_object *data) { return (this->*handler)(channel, data); },
		payload);
}

ret_t qarn_pusher_handlers::subscribe_to_channels()
{
	QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO).append_cstr("Updating subscriptions.");
	ret_t result;
	const auto declare_rows = [&](const std::string &id, auto &rows) {
		if (id.empty())
			return;
		for (const channel_row &row : rows)
			result = ret_chain(result, declare(fmt::sprintf(row.format, id), row.handler, row.payload));
	};
	const std::string zone = soundzone ? soundzone->get_soundzone_id() : std::string();
	const std::string location = soundzone ? soundzone->get_location_id() : std::string();
	const std::string account = soundzone ? soundzone->get_account_id() : std::string();
	const std::string device = soundzone ? soundzone->get_device_id() : std::string();
	declare_rows(device, DEVICE_ROWS);
	declare_rows(account, ACCOUNT_ROWS);
	declare_rows(zone, SOUNDZONE_ROWS);
	declare_rows(location, LOCATION_ROWS);
	if (collection_db != nullptr) {
		for (const std::shared_ptr<qarn_collection> &collection : collection_db->get_collections()) {
			if (!collection || collection->has_no_update_tokens())
				continue;
			result = ret_chain(result,
					   declare(fmt::sprintf(COLLECTION_ROW.format, collection->get_id()), COLLECTION_ROW.handler));
		}
	}
	if (channel_db != nullptr) {
		for (const auto &channel : channel_db->get_channels(qarn_now(), qarn_channel_db_interface::ALL_CHANNELS)) {
			if (channel && channel->get_type() == qarn_channel_type::SCHEDULE)
				declare_rows(channel->get_id(), SCHEDULE_ROWS);
		}
	}
	return result;
}

ret_t qarn_pusher_handlers::update_subscriptions()
{
	if (!pusher_client.has_welcome())
		return QARN_RET(FAIL_NOT_READY, "Websockets not ready yet.");
	const bool token_valid = pusher_client.current_token().valid;
	ws_unsubscribe_all(pusher_client);
	if (!token_valid) {
		QARN_LOG_FAILURE(ws_subscriptions_commit(pusher_client), LOG_CORVO, log_severity::ERROR);
		return QARN_RET(FAIL_MISS_DATA, "Cannot update subscriptions without an access token");
	}
	ret_t declared = pusher_client.is_enabled() ? subscribe_to_channels() : ret_t{};
	return ret_chain(declared, ws_subscriptions_commit(pusher_client));
}

} // namespace qarn
