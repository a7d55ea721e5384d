// The push protocol: what the service sends, answered on the client's
// request queue, and publication on a channel behind its authorization.

#include "qarn/pusher_client/pusher.h"

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/pusher_client/pusher_client.h"
#include "qarn/qarn_task_manager.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <cmath>
#include <string_view>
#include <utility>

namespace qarn {
namespace {

constexpr int32_t DEFAULT_HEARTBEAT_MS = 60000;
constexpr int32_t DEFAULT_SESSION_TIMEOUT_MS = 5000;

// The longest interval a Welcome may set: beyond it the value is taken for
// noise and the built-in one used.
constexpr int64_t MAX_WELCOME_MS = 24 * 3600 * 1000;

duration_ns ms_or(json_object *object, const char *key, int32_t fallback)
{
	json_object *value = json_get_object(object, key);
	int64_t ms = value != nullptr ? json_object_get_int64(value) : fallback;
	if (ms < 0 || ms > MAX_WELCOME_MS)
		ms = fallback;
	return static_cast<duration_ns>(std::trunc(static_cast<double>(ms) / 1000.0 * NS_PER_SEC));
}

// A client not yet started (no application) has nobody to tell.
void fire_status(qarn_pusher_client &client, time_point_ns now)
{
	qarn_event event;
	event.type = WEB_REQUEST_STATUS_UPDATED;
	event.time = now;
	event.ffl = QARN_FFL;
	event.data = true;
	if (client.peers().app != nullptr)
		QARN_LOG_FAILURE(client.peers().app->fire_event(std::move(event)), LOG_CORVO, log_severity::ERROR);
}

ret_t handle_welcome(qarn_pusher_client &client, json_object *message, time_point_ns now)
{
	// The first Welcome of a connection subscribes, pongs and polls; a
	// later one would do it all again for nothing.
	if (client.connection_welcomed)
		return client.stray_welcomes.add(steady_now());
	json_object *welcome = nullptr;
	if (!json_object_object_get_ex(message, "Welcome", &welcome)) {
		client.welcome_timeout = qarn_pusher_client::FIRST_WELCOME_TIMEOUT;
		return QARN_RET(FAIL_BAD_DATA, "Broken Welcome message with no information");
	}
	if (json_object *id = json_get_object(welcome, "Id")) {
		const char *text = json_object_get_string(id);
		// It goes into the request line of every later upgrade.
		if (text == nullptr || !is_valid_session_id(text))
			return QARN_RET(FAIL_BAD_DATA, "Welcome with an unusable session id");
		client.session_id = text;
	}
	client.heartbeat_interval = ms_or(welcome, "Heartbeat", DEFAULT_HEARTBEAT_MS);
	client.session_timeout = ms_or(welcome, "SessionTimeout", DEFAULT_SESSION_TIMEOUT_MS);
	if (client.heartbeat_interval < qarn_pusher_client::MIN_HEARTBEAT) {
		QARN_LOG(LOG_PUSHER, log_severity::WARN)
			.append_string(fmt::sprintf("Welcome heartbeat of %s seconds is below %s seconds: %s seconds used",
						    format_duration_seconds(client.heartbeat_interval),
						    format_duration_seconds(qarn_pusher_client::MIN_HEARTBEAT),
						    format_duration_seconds(qarn_pusher_client::DEFAULT_HEARTBEAT)));
		client.heartbeat_interval = qarn_pusher_client::DEFAULT_HEARTBEAT;
	}
	QARN_LOG(LOG_PUSHER, log_severity::INFO)
		.append_cstr("Welcome received from pusher! ")
		.append_kv({"json", redacted_text(message)})
		.append_cstr(". Session ID now ")
		.append_kv({"id", client.session_id});
	const bool token_valid = client.current_token().valid;
	client.welcome_received = true;
	client.connection_welcomed = true;
	client.welcome_at = steady_now();
	client.retry_delay = qarn_pusher_client::FIRST_RETRY_DELAY;
	client.welcome_timeout = qarn_pusher_client::FIRST_WELCOME_TIMEOUT;
	if (token_valid && client.peers().task_manager != nullptr)
		QARN_LOG_FAILURE(client.peers().task_manager->run_now(qarn_pusher_client::SUBSCRIPTIONS_TASK, QARN_FFL),
				 LOG_CORVO, log_severity::ERROR);
	if (client.peers().app != nullptr)
		QARN_LOG_FAILURE(client.peers().app->fire_event_no_data(WEBSOCKET_CONNECTED, now, QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
	return {};
}

// Runs the request's completion (if any) with the reply; its result only logged.
void complete(qarn_pusher_client &client, qarn_push_request &request, json_object *reply)
{
	if (request.callback)
		QARN_LOG_FAILURE(request.callback(client, request, reply), LOG_PUSHER, log_severity::INFO);
}

push_request_ptr take_waiting(qarn_pusher_client &client, const std::string &id)
{
	auto found = client.waiting_requests.find(id);
	if (found == client.waiting_requests.end())
		return nullptr;
	push_request_ptr request = std::move(found->second);
	client.waiting_requests.erase(found);
	return request;
}

ret_t authorize_again(qarn_pusher_client &client, push_request_ptr request, json_object *message)
{
	json_object *original = request->json.get();
	const char *type = json_get_cstr(original, "Type");
	if (type == nullptr)
		QARN_LOG(LOG_PUSHER, log_severity::ERROR).append_cstr("BAD: No orig_type!");
	const char *uri = json_get_cstr(original, "URI");
	if (uri == nullptr)
		return QARN_RET(FAIL_PUSHER_ERROR, "No original URI in erroring request!");
	if (!client.reauthorized_uris.emplace(uri).second) {
		request->status = "AuthorizationError";
		complete(client, *request, message);
		return QARN_RET(FAIL_LIMIT, "The push service refused '%s' again after authorizing it",
				std::string(uri).substr(0, 200));
	}
	const qarn_jwt_token token = client.current_token();
	if (token.token.empty()) {
		request->status = "AuthorizationError";
		complete(client, *request, message);
		return QARN_RET(FAIL, "Got no QARN token");
	}
	client.count([](qarn_metric_families &m) -> prometheus::Counter & { return m.websocket_auth_attempts_total; });
	const bool write = type != nullptr && std::string_view(type) == "Message";
	json_ptr authorize = make_authorize(uri, token.token, write);
	// The refused message goes again under a new id once the URI is authorized.
	json_object_object_del(original, "Id");
	push_completion completion = make_authorize_completion(std::move(request->json), std::move(request->callback));
	QARN_LOG_FAILURE(client.send_message(authorize, completion), LOG_CORVO, log_severity::ERROR);
	return {};
}

// An answer to one of the connection's own requests: an Ack or Error of a
// request still waiting (handling it takes the request out of the table, so
// each has one answer), the Heartbeat after one of the client's, the
// connection's Welcome. What else comes the service sent on its own.
bool answers_own_request(qarn_pusher_client &client, std::string_view type, json_object *message)
{
	if (type == "Ack" || type == "Error") {
		const char *id = json_get_cstr(message, "Id");
		return id != nullptr && client.waiting_requests.contains(id);
	}
	if (type == "Heartbeat")
		return std::exchange(client.heartbeat_owed, false);
	if (type == "Welcome")
		return !client.connection_welcomed;
	return false;
}

} // namespace

bool is_valid_session_id(std::string_view id) noexcept
{
	if (id.empty() || id.size() > MAX_SESSION_ID_LENGTH)
		return false;
	for (const char c : id) {
		const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
				  c == '.' || c == '_' || c == '~' || c == ':';
		if (!safe)
			return false;
	}
	return true;
}

json_ptr make_authorize(const std::string &uri, const std::string &token, bool write)
{
	json_ptr out = json_make_object();
	json_add_cstr(out.get(), "Type", "Authorize");
	if (write)
		json_add_bool(out.get(), "Write", true);
	json_add_string(out.get(), "URI", uri);
	json_add_string(out.get(), "Token", token);
	return out;
}

ret_t ws_message_received(qarn_pusher_client &client, json_object *message)
{
	json_object *type = json_get_object(message, "Type");
	if (type == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "ERROR: Message missing type. Ignoring");
	const time_point_ns now = qarn_now();
	fire_status(client, now);
	client.last_server_heartbeat = steady_now();
	const std::string_view text = json_object_get_string(type);
	// Only what the service sent unasked is held to its budget, before any
	// of it is acted on; a change on every subscribed channel at once comes
	// on top of it, however many collections the zone has, and a record or
	// change channel's first message an interval is its own share's.
	const bool answer = answers_own_request(client, text, message);
	const time_point_ns steady = steady_now();
	if (!answer && !(text == "Message" && ws_take_channel_share(client, message, steady))) {
		if (ret_t flood = client.unasked_messages.add(steady, client.subscriptions.size()))
			return flood;
	}
	if (text == "Welcome")
		return handle_welcome(client, message, now);
	if (text == "Heartbeat") {
		QARN_LOG(LOG_PUSHER, log_severity::INFO).append_cstr("Heartbeat received: ").append_kv({"json", redacted_text(message)});
		return answer ? ret_t{} : client.heartbeats.add(steady_now());
	}
	if (text == "Message")
		return handle_subscriber_message(client, message);
	if (text == "Ack")
		return handle_ack(client, message);
	if (text == "Error")
		return handle_error(client, message);
	return QARN_RET(FAIL_BAD_DATA, "Unknown message type: '%s'", std::string(text.substr(0, 100)));
}

ret_t handle_ack(qarn_pusher_client &client, json_object *message)
{
	const char *id = json_get_cstr(message, "Id");
	push_request_ptr request = take_waiting(client, id != nullptr ? id : "");
	// Late (expired or of an earlier connection): nothing waits for it, and
	// the connection is no worse for it, unless the service floods them.
	if (!request)
		return client.unmatched_acks.add(steady_now());
	request->acked = true;
	complete(client, *request, message);
	return {};
}

ret_t handle_error(qarn_pusher_client &client, json_object *message)
{
	const char *id_text = json_get_cstr(message, "Id");
	const std::string id = id_text != nullptr ? id_text : "";
	json_object *error_type = json_get_object(json_get_object(message, "Error"), "Type");
	if (error_type == nullptr)
		return QARN_RET(FAIL_PUSHER_ERROR, "No error type in error json object");
	const std::string type = json_object_get_string(error_type);
	push_request_ptr request = take_waiting(client, id);
	if (type != "AuthorizationError") {
		if (!request)
			return client.unmatched_errors.add(steady_now());
		request->status = type;
		complete(client, *request, message);
		return {};
	}
	if (!request)
		return QARN_RET(FAIL_PUSHER_ERROR, "BAD: AuthorizationError but corresponding request not found");
	const char *original = json_get_cstr(request->json.get(), "Type");
	if (original != nullptr && std::string_view(original) == "Authorize") {
		QARN_LOG(LOG_PUSHER, log_severity::ERROR)
			.append_cstr("AuthorizationError trying to authorize - giving up. ")
			.append_kv({"json", redacted_text(request->json.get())});
		request->status = type;
		complete(client, *request, message);
		return {};
	}
	return authorize_again(client, std::move(request), message);
}

push_completion make_authorize_completion(json_ptr message, push_completion inner)
{
	return [message = std::move(message), inner = std::move(inner)](
		       qarn_pusher_client &client, qarn_push_request &request, json_object *reply) mutable -> ret_t {
		if (request.acked) {
			const char *uri = json_get_cstr(reply, "URI");
			QARN_LOG(LOG_PUSHER, log_severity::INFO)
				.append_cstr("Authorization Completed (")
				.append_kv({"uri", std::string(uri != nullptr ? uri : "<null>")})
				.append_cstr(")!");
			return client.send_message(message, inner);
		}
		QARN_LOG(LOG_PUSHER, log_severity::INFO).append_cstr("Authorization failed, giving up (request was not acked).");
		if (!inner)
			return {};
		qarn_push_request failed;
		failed.json = std::move(message);
		failed.status = client.is_enabled() && request.status != "shutdown" ? "AuthorizationFailed" : "shutdown";
		return inner(client, failed, reply);
	};
}

ret_t ws_push_message(qarn_pusher_client &client, const std::string &uri, json_ptr &document, push_completion done)
{
	QARN_LOG(LOG_PUSHER, log_severity::DEBUG).append_cstr("ws_push_message ").append_kv({"uri", uri});
	const qarn_jwt_token token = client.current_token();
	if (token.token.empty())
		return QARN_RET(FAIL, "Got no QARN token");
	client.count([](qarn_metric_families &m) -> prometheus::Counter & { return m.websocket_auth_attempts_total; });
	json_ptr authorize = make_authorize(uri, token.token, true);
	json_ptr message = json_make_object();
	json_add_cstr(message.get(), "Type", "Message");
	json_add_string(message.get(), "URI", uri);
	if (document)
		json_object_object_add(message.get(), "Data", document.release());
	push_completion completion = make_authorize_completion(std::move(message), std::move(done));
	return client.send_message(authorize, completion);
}

} // namespace qarn
