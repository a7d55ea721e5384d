// Module "pusher_client": construction, start-up, settings, the events it
// follows and its status view.

#include "qarn/pusher_client/pusher_client.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/service_hosts.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/websocket/websocket_wslay.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/thread_role.h"
#include "util/time.h"

#include "util/nlohmann_json.h"

#include <array>

namespace qarn {
namespace {

constexpr duration_ns SUBSCRIPTIONS_PERIOD = 900 * NS_PER_SEC;
constexpr duration_ns SUBSCRIPTIONS_RETRY = 10 * NS_PER_SEC;
constexpr std::array<ret_code_t, 3> SUBSCRIPTIONS_IGNORED = {FAIL_BEING_FETCHED, FAIL_NOT_READY, FAIL_MISS_DATA};
constexpr int32_t RECONNECT_COMMAND_FLAGS = CMD_ON_APP_THREAD | CMD_FROM_PUSHER;

ret_t make_pusher_client(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_pusher_client>();
	return {};
}

duration_ns ms_setting(const qarn_config &config, const char *key)
{
	return static_cast<duration_ns>(config.get_int("websocket", key, nullptr) / 1000.0 * NS_PER_SEC);
}

// The steady time as wall-clock text; empty for none.
std::string time_text(time_point_ns steady)
{
	return steady == 0 ? std::string() : format_time_utc(steady_to_system_time(steady));
}

json_ptr request_json(const qarn_push_request &request)
{
	json_ptr out = json_make_object();
	json_add_string(out.get(), "id", request.id);
	json_add_bool(out.get(), "acked", request.acked);
	json_object_object_add(out.get(), "json", redacted_copy(request.json.get()).release());
	json_add_string(out.get(), "created_at", time_text(request.created_at));
	return out;
}

} // namespace

const qarn_module_descriptor pusher_client_module_descriptor{"pusher_client", MODULE_PUSHER_CLIENT,
							     make_pusher_client};

qarn_pusher_client::qarn_pusher_client()
	: qarn_pusher_client_interface(MODULE_PUSHER_CLIENT, "pusher_client"), handlers_(*this)
{
	update_subscriptions_task_ = make_task_def(
		SUBSCRIPTIONS_TASK, SUBSCRIPTIONS_PERIOD, SUBSCRIPTIONS_RETRY,
		[this](qarn_task_interface *, qarn_promise *, time_point_ns) { return handlers_.update_subscriptions(); }, 0,
		0, SUBSCRIPTIONS_IGNORED.data(), SUBSCRIPTIONS_IGNORED.size());
}

qarn_pusher_client::~qarn_pusher_client()
{
	if (connection_ && websocket_ && websocket_->get_state() != UNCONNECTED)
		qarn_panic(QARN_FFL, "websocket is destructed with an existent socket!");
	if (connect_timer_)
		connect_timer_->cancel();
	if (heartbeat_timer_)
		heartbeat_timer_->cancel();
}

ret_t qarn_pusher_client::qarn_init(qarn_application *app)
{
	peers_.app = app;
	peers_.session = app->get_session();
	peers_.auth = app->find<qarn_auth_interface>();
	peers_.task_manager = app->find<qarn_task_manager_interface>();
	peers_.error_set = app->find<qarn_error_set_interface>();
	peers_.circuit_breaker = app->find<qarn_circuit_breaker_interface>();
	auto *collector = app->find<qarn_metric_collector_interface>();
	if (collector != nullptr)
		peers_.metrics = &collector->get_metrics();
	websocket_ = std::make_unique<qarn_websocket_wslay>(*app, collector);
	read_endpoint();
	set_user_agent("Vadurid Remote " + (peers_.session ? peers_.session->get_corvo_build() : std::string("unknown")) +
		       " " + app->get_config().get_string("platform", nullptr));
	read_settings();
	retry_delay = FIRST_RETRY_DELAY;
	welcome_timeout = FIRST_WELCOME_TIMEOUT;
	last_server_heartbeat = 0;
	QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO).append_cstr("qarn_websocket_state::HELLO");
	if (peers_.task_manager)
		peers_.task_manager->register_task(update_subscriptions_task_);
	if (auto *cmd = app->find<qarn_cmd_interface>())
		cmd->register_command(
			"ws_reconnect",
			[this](qarn_cmd_args, qarn_cmd_done done) {
				reconnect(QARN_FFL);
				done({});
			},
			RECONNECT_COMMAND_FLAGS);
	return handlers_.qarn_init(app);
}

void qarn_pusher_client::read_endpoint()
{
	endpoint_ = http::url(get_host_url(peers_.app->get_config(), HOST_WS) + "/");
	if (endpoint_.port <= 0)
		endpoint_.port = http::default_port(endpoint_.scheme);
}

void qarn_pusher_client::read_settings()
{
	const qarn_config &config = peers_.app->get_config();
	enabled = config.get_bool("websocket", "enabled", nullptr);
	loop_timeout = ms_setting(config, "loop_timeout_ms");
	heartbeat_interval = ms_setting(config, "heartbeat_ms");
	session_timeout = ms_setting(config, "session_timeout_ms");
	// No interval would send heartbeats back to back.
	if (heartbeat_interval <= 0)
		heartbeat_interval = DEFAULT_HEARTBEAT;
}

ret_t qarn_pusher_client::qarn_shutdown(qarn_application *)
{
	clear_older_requests(steady_now(), "shutdown");
	subscriptions.clear();
	return {};
}

qarn_jwt_token qarn_pusher_client::current_token() const
{
	if (peers_.auth == nullptr)
		return {};
	const std::optional<std::string> text = peers_.auth->get_qarn_access_token();
	if (!text || text->empty())
		return {};
	return qarn_jwt_token(*text);
}

void qarn_pusher_client::count(metric_pick pick) const
{
	if (peers_.metrics != nullptr)
		pick(peers_.metrics->families()).Increment();
}

void qarn_pusher_client::attach_loop(qarn_application *app)
{
	loop = &app->get_loop();
	if (heartbeat_timer_)
		heartbeat_timer_->cancel();
	if (connect_timer_)
		connect_timer_->cancel();
	heartbeat_timer_ = make_deadline_timer(*loop, "websocket::heartbeat_timer", QARN_FFL);
	connect_timer_ = make_deadline_timer(*loop, "websocket::connect_timer", QARN_FFL);
	post_pump(QARN_FFL);
}

ret_t qarn_pusher_client::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	switch (event.type) {
	case NEW_COLLECTION_ADDED:
	case UPDATE_SOUNDZONE:
		return peers_.task_manager ? peers_.task_manager->run_now(SUBSCRIPTIONS_TASK, QARN_FFL) : ret_t{};
	case APP_ONLINE_STATE_CHANGED: {
		const bool *online = nullptr;
		if (ret_t missing = event.get_data(online))
			return missing;
		if (*online) {
			QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
				.append_cstr("Player is considered online, cancelling waits...");
			wait_connect_until_.store(0);
			post_pump(QARN_FFL);
		}
		return {};
	}
	case CONFIG_CHANGED:
		return handle_config_changed(event);
	case SHUTDOWN_INITIALIZED:
		enabled = false;
		if (connect_timer_)
			connect_timer_->cancel();
		if (heartbeat_timer_)
			heartbeat_timer_->cancel();
		disconnect(qarn_make_ret(FAIL_SHUTTING_DOWN, QARN_FFL));
		return {};
	case L_AUTH_SUCCESS:
	case QARN_ACCESS_TOKEN_UPDATED:
		return handle_token(app);
	case L_SESSION_LOADED:
		attach_loop(app);
		return {};
	case L_SESSION_UNLOADED:
		loop = nullptr;
		return {};
	case L_UPDATE_ACCOUNT:
		return post_pong_job(app);
	case WEBSOCKET_CONNECTED: {
		ret_t posted = post_pong_job(app);
		const time_point_ns now = steady_now();
		if (disconnected_at_ <= 0 || now > disconnected_at_ + FORCE_POLL_QUIET)
			QARN_LOG_FAILURE(app->fire_event_no_data(WEBSOCKET_FORCE_POLL, qarn_now(), QARN_FFL), LOG_CORVO,
					 log_severity::ERROR);
		return posted;
	}
	default:
		return {};
	}
}

ret_t qarn_pusher_client::handle_config_changed(const qarn_event &event)
{
	const qarn_event_config_key *changed = nullptr;
	if (ret_t missing = event.get_data(changed))
		return missing;
	const std::string &path = changed->key_path;
	if (path == "ws_host" || path == "environment") {
		read_endpoint();
	} else if (path == "websocket.enabled") {
		enabled = peers_.app->get_config().get_bool("websocket", "enabled", nullptr);
		if (!enabled)
			reconnect(QARN_FFL);
	} else if (path == "websocket.loop_timeout_ms" || path == "websocket.heartbeat_ms" ||
		   path == "websocket.session_timeout_ms") {
		const bool was_enabled = enabled;
		read_settings();
		enabled = was_enabled;
	}
	return {};
}

ret_t qarn_pusher_client::handle_token(qarn_application *)
{
	const qarn_jwt_token token = current_token();
	if (connected_token_.valid && connected_token_.subject != token.subject) {
		QARN_LOG(LOG_CORVO, log_severity::NOTICE)
			.append_string(fmt::sprintf("Noticed that subject changed from '%s' to '%s', doing a reconnect",
						    connected_token_.subject, token.subject));
		reconnect(QARN_FFL);
	}
	ret_t ran = peers_.task_manager ? peers_.task_manager->run_now(SUBSCRIPTIONS_TASK, QARN_FFL) : ret_t{};
	wait_connect_until_.store(0);
	post_pump(QARN_FFL);
	return ran;
}

ret_t qarn_pusher_client::post_pong_job(qarn_application *app)
{
	return app->post([this] { return ret_drop_code(handlers_.send_pong(), FAIL_UNAVAILABLE); }, QARN_FFL);
}

json_ptr qarn_pusher_client::get_json()
{
	json_ptr out = json_make_object();
	json_add_bool(out.get(), "enabled", enabled);
	if (!enabled)
		return out;
	json_object *subs = json_object_new_array();
	for (const auto &[uri, sub] : subscriptions) {
		json_ptr entry = json_make_object();
		json_add_string(entry.get(), "uri_prefix", uri);
		json_add_cstr(entry.get(), "state", subscription_state_name(sub.state));
		json_add_cstr(entry.get(), "goal", subscription_goal_name(sub.goal));
		json_add_bool(entry.get(), "acked", sub.acked);
		json_add_int(entry.get(), "message_count", sub.message_count);
		json_add_string(entry.get(), "last_message_timestamp", format_time_utc(sub.last_message_timestamp));
		json_object_array_add(subs, entry.release());
	}
	json_object_object_add(out.get(), "subscriptions", subs);
	json_object *pending = json_object_new_array();
	for (const push_request_ptr &request : pending_requests_)
		json_object_array_add(pending, request_json(*request).release());
	json_object_object_add(out.get(), "pending", pending);
	json_add_int(out.get(), "pending_count", static_cast<int32_t>(pending_requests_.size()));
	json_object *waiting = json_object_new_array();
	for (const auto &[id, request] : waiting_requests)
		json_object_array_add(waiting, request_json(*request).release());
	json_object_object_add(out.get(), "waiting", waiting);
	json_add_int(out.get(), "waiting_count", static_cast<int32_t>(waiting_requests.size()));
	json_object_object_add(out.get(), "total_request_count", json_object_new_int64(request_counter_));
	json_add_string(out.get(), "heartbeat", format_duration_seconds(heartbeat_interval));
	json_add_string(out.get(), "last_server_heart_beat_time", time_text(last_server_heartbeat));
	json_add_string(out.get(), "last_connect_attempt_time", time_text(last_connect_attempt_));
	json_add_double(out.get(), "timeout", to_seconds(session_timeout));
	json_add_string(out.get(), "session_id", session_id);
	json_add_string(out.get(), "host", endpoint_.to_string());
	json_add_string(out.get(), "user_agent", user_agent_);
	json_add_string(out.get(), "wait_connect_time", time_text(wait_connect_until_.load()));
	json_add_string(out.get(), "wait_connect_reason", wait_connect_reason_);
	json_add_cstr(out.get(), "websocket_state", websocket_state_log_name(get_state()));
	nlohmann::json token = to_masked_json(connected_token_);
	token.erase("token");
	json_object_object_add(out.get(), "connected_token", nlohmann_to_json_c(token).release());
	return out;
}

} // namespace qarn
