#pragma once

// The handler set of the push channel: which channels the player listens
// to (the channel table, recomputed as a whole by update_subscriptions) and
// the handlers that turn what is pushed on them into module updates, pongs,
// answers to web requests and commands.
// Threads: application loop only; handlers run as jobs posted by the
// subscriptions, one at a time (commands flagged so run later on the playback thread).

#include "qarn/cmd.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/pusher_client/pusher_relay.h"
#include "qarn/pusher_client/pusher_subscription.h"
#include "util/ret_value.h"

#include <memory>
#include <string>

struct json_object;

namespace qarn {

class qarn_application;
class qarn_auth_interface;
class qarn_blocked_track_interface;
class qarn_channel_db_interface;
class qarn_cmd_interface;
class qarn_collection_db_interface;
class qarn_playback_interface;
class qarn_pusher_client;
class qarn_session_interface;
class qarn_task_manager_interface;
class qarn_web_views_interface;
struct web_view_reply;
struct web_view_request;

class qarn_pusher_handlers {
public:
	static constexpr const char *AUTH_TASK = "auth::authenticate";
	static constexpr const char *CLEAN_TASK = "clean::clean";
	// The cleaner runs this long after the zone's channel changed.
	static constexpr duration_ns CLEAN_DELAY = 60 * NS_PER_SEC;
	// The longest answer to a web request, as serialised: a longer one is
	// refused with a 500 answer instead.
	static constexpr size_t MAX_REPLY_BYTES = 256 * 1024;

	explicit qarn_pusher_handlers(qarn_pusher_client &client) : pusher_client(client) {}

	// Finds the modules and registers the command "ws_subscribe".
	[[nodiscard]] ret_t qarn_init(qarn_application *app);

	// Declares every row of the channel table for the ids held now.
	[[nodiscard]] ret_t subscribe_to_channels();
	// The body of the task "websockets::update_subscriptions".
	[[nodiscard]] ret_t update_subscriptions();

	// Pushed changes of records.
	[[nodiscard]] ret_t schedule_change_handler(const std::string &uri, json_object *change);
	[[nodiscard]] ret_t device_change_handler(const std::string &uri, json_object *change);
	[[nodiscard]] ret_t location_change_handler(const std::string &uri, json_object *change);
	[[nodiscard]] ret_t account_change_handler(const std::string &uri, json_object *change);
	[[nodiscard]] ret_t device_pair_handler(const std::string &uri, json_object *change);
	[[nodiscard]] ret_t blocked_track_change_handler(const std::string &uri, json_object *change);
	[[nodiscard]] ret_t collection_change_handler(const std::string &uri, json_object *change);
	[[nodiscard]] ret_t soundzone_change_handler(const std::string &uri, json_object *change);

	// A ping is answered on the channel whose third character from the end
	// is an o (".../ping" on ".../pong").
	[[nodiscard]] ret_t ping_handler(const std::string &uri, json_object *data);
	// Runs a command flagged for the push channel; nothing is published.
	[[nodiscard]] ret_t corvo_ws_action_handler(const std::string &uri, json_object *data);
	// Serves a read-only view and publishes the answer (or the refusal) on
	// the reply channel.
	[[nodiscard]] ret_t corvo_ws_webserver_handler(const std::string &uri, json_object *data);
	// The pong of the client's own accord, on the account's pong channel;
	// FAIL_UNAVAILABLE while no account is known.
	[[nodiscard]] ret_t send_pong();

	qarn_pusher_client &pusher_client;
	qarn_application *app = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	qarn_collection_db_interface *collection_db = nullptr;
	qarn_channel_db_interface *channel_db = nullptr;
	qarn_cmd_interface *cmd = nullptr;
	qarn_blocked_track_interface *blocked_track = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_playback_interface *playback = nullptr;
	// Null while the web interface offers no views: every request is a 404.
	qarn_web_views_interface *web_views = nullptr;
	// The relayed web requests being served and waiting their turn.
	relay_gate relay;

private:
	using handler_fn = ret_t (qarn_pusher_handlers::*)(const std::string &, json_object *);
	[[nodiscard]] ret_t declare(const std::string &uri, handler_fn handler,
				    push_payload payload = push_payload::REQUEST);
	using record_loader = ret_t (qarn_soundzone_interface::*)(json_object *, bool);
	// A pushed record refused before it reaches its loader.
	[[nodiscard]] ret_t check_pushed_settings(json_object *record) const;
	// Takes an "Update" only; its record (when there is one) goes to the
	// loader as pushed.
	[[nodiscard]] ret_t load_pushed_update(json_object *change, record_loader loader);
	void register_commands();
	[[nodiscard]] ret_t send_pong_on(const std::string &uri);
	[[nodiscard]] ret_t run_on_playback_thread(qarn_cmd_def def, qarn_cmd_args args);
	void save_if_stopping();
	std::string reply_channel(const std::string &uri, const std::string &channel) const;
	// Publishes reply; place, when given, goes with its Message until that is answered.
	[[nodiscard]] ret_t publish_reply(const std::string &reply_uri, const web_view_reply &reply,
					  relay_gate::place place = {});
	// What the web interface made of a request, published as its answer.
	[[nodiscard]] ret_t publish_view(const std::string &reply_uri, const ret_t &served, const web_view_reply &reply,
					 relay_gate::place place);
	// A relayed request in its place: the view asked for, its answer published.
	struct relay_answer;
	void serve_view(web_view_request view, const std::string &reply_uri, relay_gate::place place,
			const std::shared_ptr<relay_answer> &answer);

	// A view's late answer finds out through it whether these handlers
	// still exist (a view may hold its request past the player's end).
	std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
	[[nodiscard]] ret_t refuse_oversized(const std::string &reply_uri, size_t size);
};

} // namespace qarn
