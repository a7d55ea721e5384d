// The life of the push connection: attempts with the circuit breaker and
// the back-off, the upgrade request of the push service, the transport's
// callbacks, teardown, and the heartbeat and Welcome supervision of a
// connected step.

#include "qarn/app.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/log/log.h"
#include "qarn/pusher_client/pusher.h"
#include "qarn/pusher_client/pusher_client.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/service_hosts.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/websocket/websocket_wslay.h"
#include "util/json.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace qarn {
namespace {

constexpr ret_code_t NOT_DEVICE_ERRORS[] = {FAIL_TIMEOUT, FAIL_CONNECT};
constexpr duration_ns NO_SESSION_WARNING_AFTER = 20 * NS_PER_SEC;
constexpr duration_ns NO_SESSION_WARNING_EVERY = 10 * NS_PER_SEC;
constexpr const char HEARTBEAT[] = "{\"Type\":\"Heartbeat\"}";

// A path or value with a line break or a blank would end the request line
// or the header early.
bool fits_request_line(const std::string &text) noexcept
{
	return text.find_first_of("\r\n ") == std::string::npos;
}

} // namespace

void qarn_pusher_client::post_pump(qarn_ffl ffl)
{
	if (loop == nullptr)
		return;
	QARN_LOG_FAILURE(loop->post([this] { pump(); }, ffl), LOG_PUSHER_CLIENT, log_severity::ERROR);
}

qarn_websocket_state qarn_pusher_client::get_state() const
{
	if (!connection_ || !websocket_)
		return UNCONNECTED;
	const qarn_websocket_state state = websocket_->get_state();
	// The upgrade is done only once the transport has said so.
	return state == CONNECTED && !opened_ ? RECEIVE_HANDSHAKE : state;
}

void qarn_pusher_client::arm_connect_timer(time_point_ns at)
{
	if (!connect_timer_)
		return;
	connect_timer_->async_wait(time_t_clock::time_point(time_t_clock::duration(at)), [this](const ret_t &result) {
		if (result) {
			disconnect(result);
			return;
		}
		pump();
	});
}

void qarn_pusher_client::pump()
{
	const qarn_websocket_state state = get_state();
	QARN_LOG(LOG_PUSHER_CLIENT, log_severity::DEBUG)
		.append_string(fmt::sprintf("pump state: %s", websocket_state_log_name(state)));
	if (!enabled) {
		if (connect_timer_)
			connect_timer_->cancel();
		if (heartbeat_timer_)
			heartbeat_timer_->cancel();
		disconnect(qarn_make_ret(FAIL_SHUTTING_DOWN, QARN_FFL));
		return;
	}
	if (reconnect_requested_) {
		reconnect_requested_ = false;
		disconnect(QARN_RET(FAIL_CANCEL, "Reconnect requested"));
		return;
	}
	// The transport ends an attempt that is not done within its limit
	// (CONNECT_LIMIT) by itself.
	if (state == UNCONNECTED)
		connect();
	else if (state == CONNECTED)
		connected_step();
}

void qarn_pusher_client::connect()
{
	const time_point_ns now_wall = qarn_now();
	if (peers_.circuit_breaker != nullptr) {
		const qarn_config &config = peers_.app->get_config();
		const int64_t last_minute = peers_.circuit_breaker->sum(now_wall, HOST_WS, WINDOW_1MIN);
		const int64_t last_ten = peers_.circuit_breaker->sum(now_wall, HOST_WS, WINDOW_10MIN);
		if (last_minute > config.get_int("request", "max_errors_per_host", "1min", nullptr) ||
		    last_ten > config.get_int("request", "max_errors_per_host", "10min", nullptr)) {
			QARN_LOG(LOG_PUSHER_CLIENT, log_severity::ERROR)
				.append_string(fmt::sprintf("Circuit breaker active for websocket connections. (Failed "
							    "requests: %lli within 1min, %lli within 10min)",
							    static_cast<long long>(last_minute),
							    static_cast<long long>(last_ten)));
			// Tried again once the window has moved on, so a breaker that
			// closes finds the client still trying.
			wait_connect_reason_ = "Circuit breaker active";
			arm_connect_timer(steady_now() + BREAKER_RETRY);
			return;
		}
	}
	const time_point_ns now = steady_now();
	if (const time_point_ns until = wait_connect_until_.load(); until > now) {
		QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
			.append_string(fmt::sprintf("Waiting %f seconds before connecting reason: '%s'",
						    to_seconds(until - now), wait_connect_reason_));
		arm_connect_timer(until);
		return;
	}
	const qarn_jwt_token token = current_token();
	if (!token.valid || websocket_ == nullptr) {
		wait_connect_retry_duration("No valid access token available", true);
		return;
	}
	// The upgrade carries the access token: in the clear only to this box.
	if (!is_secure_websocket_scheme(endpoint_.scheme) && !is_loopback_host(endpoint_.host)) {
		QARN_LOG(LOG_PUSHER_CLIENT, log_severity::ERROR)
			.append_string(fmt::sprintf("Refusing to send the access token over '%s', which is not encrypted",
						    endpoint_.to_string()));
		wait_connect_retry_duration("The push service's address is not encrypted", false);
		return;
	}
	wait_connect_reason_.clear();
	pending_requests_.clear();
	waiting_requests.clear();
	connection_welcomed = false;
	reauthorized_uris.clear();
	capping_told_ = false;
	unasked_messages = peer_message_rate(MESSAGE_BUDGET, LOG_PUSHER);
	heartbeat_owed = false;
	last_connect_attempt_ = now;
	last_server_heartbeat = 0;
	last_heartbeat_sent_ = now;
	opened_ = false;
	connected_token_ = token;
	count([](qarn_metric_families &m) -> prometheus::Counter & { return m.websocket_connects_total; });
	qarn_connect_options options;
	options.connect_timeout = CONNECT_LIMIT;
	options.upgrade_request = [this](const std::string &key) { return upgrade_request(key); };
	qarn_callbacks callbacks;
	callbacks.on_open = [this] { on_open(); };
	callbacks.on_message = [this](const std::string &text) { on_message(text); };
	callbacks.on_close = [this](const ret_t &reason) { on_closed(reason); };
	connection_ = websocket_->connect(endpoint_, std::move(callbacks), std::move(options));
	if (!connection_)
		wait_connect_retry_duration("The websocket could not start a connection", false);
}

std::string qarn_pusher_client::upgrade_request(const std::string &key)
{
	// The session id was checked when the Welcome brought it.
	std::string target = endpoint_.path.empty() ? std::string("/") : endpoint_.path;
	if (!session_id.empty())
		target = fmt::sprintf("%s?session_id=%s", target, session_id);
	if (!fits_request_line(target) || !fits_request_line(connected_token_.token) ||
	    user_agent_.find_first_of("\r\n") != std::string::npos)
		return {};
	std::string request = "GET " + target + " HTTP/1.1\r\n";
	request += "Upgrade: websocket\r\n";
	request += "Connection: Upgrade\r\n";
	request += "Authorization: Bearer " + connected_token_.token + "\r\n";
	request += "Host: " + endpoint_.host + ":" + std::to_string(endpoint_.port) + "\r\n";
	request += "User-Agent: " + user_agent_ + "\r\n";
	request += std::string("Origin: ") + ORIGIN + "\r\n";
	request += "Sec-WebSocket-Key: " + key + "\r\n";
	request += "Sec-WebSocket-Version: 13\r\n\r\n";
	// Requests of the new session are renewed once the service knows it.
	ws_mark_subscriptions_dead(*this);
	return request;
}

void qarn_pusher_client::on_open()
{
	opened_ = true;
	connected_at_ = steady_now();
	// A good connection: a failure seen before is news again next time.
	last_error_code_ = T_OK;
	if (peers_.error_set != nullptr)
		QARN_LOG_FAILURE(peers_.error_set->do_clear_error(DEVICE_ERROR_WEBSOCKET, ""), LOG_CORVO,
				 log_severity::ERROR);
	QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
		.append_cstr("Socket connected to server ")
		.append_kv({"hostname", endpoint_.host})
		.append_cstr(":")
		.append_kv({"port", int64_t(endpoint_.port)})
		.append_cstr(" ")
		.append_kv({"path", endpoint_.path})
		.append_cstr(".");
	QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO).append_cstr("qarn_websocket_state::CONNECTED");
	pump();
}

void qarn_pusher_client::on_message(const std::string &text)
{
	count([](qarn_metric_families &m) -> prometheus::Counter & { return m.websocket_received_messages_total; });
	json_ptr message = json_parse_string(text);
	ret_t result;
	if (!message || !json_object_is_type(message.get(), json_type_object)) {
		result = QARN_RET(FAIL_BAD_DATA, "ERROR: JSON tokenization failed: %s", text.substr(0, 200));
	} else {
		QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
			.append_cstr("Message Received: ")
			.append_kv({"json", redacted_text(message.get())});
		result = ws_message_received(*this, message.get());
	}
	// Taken down here: the transport lets its owner end the connection
	// from inside a message.
	if (result)
		disconnect(std::move(result));
	else
		pump();
}

void qarn_pusher_client::on_closed(const ret_t &reason)
{
	// Our own teardown releases the connection and gets here with nothing to add.
	if (!connection_)
		return;
	ret_t failure = reason ? reason : QARN_RET(FAIL_NOT_CONNECTED, "The push connection ended");
	// An attempt that never got its upgrade counts against the service,
	// unless the service answered and refused it.
	if (!opened_ && peers_.circuit_breaker != nullptr && !ret_has_any_code(failure, {FAIL_AUTH, FAIL_CANCEL}))
		peers_.circuit_breaker->add(qarn_now(), HOST_WS, 1);
	disconnect(std::move(failure));
}

void qarn_pusher_client::report_failure(const ret_t &failure)
{
	if (!failure || failure->get_code() == last_error_code_)
		return;
	// Before the upgrade the transport has told the online estimate itself.
	if (opened_ && ret_has_any_code(failure, NOT_DEVICE_ERRORS)) {
		qarn_event event;
		event.type = WEB_REQUEST_STATUS_UPDATED;
		event.time = qarn_now();
		event.ffl = QARN_FFL;
		event.data = false;
		QARN_LOG_FAILURE(peers_.app->fire_event(std::move(event)), LOG_CORVO, log_severity::ERROR);
	}
	if (ret_t rest = ret_drop_codes(ret_clone(failure), NOT_DEVICE_ERRORS); rest && peers_.error_set != nullptr)
		QARN_LOG_FAILURE(peers_.error_set->set_error(DEVICE_ERROR_WEBSOCKET,
							     fmt::sprintf("Websocket failed with error code [%s]",
									  ret_to_string(rest))),
				 LOG_CORVO, log_severity::ERROR);
	last_error_code_ = failure->get_code();
}

void qarn_pusher_client::disconnect(ret_t failure)
{
	if (!connection_)
		return;
	report_failure(failure);
	if (heartbeat_timer_)
		heartbeat_timer_->cancel();
	count([](qarn_metric_families &m) -> prometheus::Counter & { return m.websocket_disconnects_total; });
	const bool was_connecting = get_state() == CONNECTING;
	const bool was_open = opened_;
	const bool limited = was_open && ret_has_code(failure, FAIL_LIMIT);
	// Releasing the handle ends the transport's connection at once; its
	// close callback then finds no connection and returns.
	connection_.reset();
	opened_ = false;
	const time_point_ns now = steady_now();
	if (!was_connecting)
		disconnected_at_ = now;
	for (peer_frame_count *count : {&unmatched_acks, &unmatched_errors, &unmatched_messages, &heartbeats, &stray_welcomes})
		count->record(now);
	unasked_messages.record(now);
	ws_record_refusals(*this, now);
	pending_requests_.clear();
	QARN_LOG_FAILURE(peers_.app->fire_event_no_data(WEBSOCKET_DISCONNECTED, qarn_now(), QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
	// The Welcome of a connection restarts the back-off; one that a limit
	// ended, or that failed soon after its Welcome, keeps it growing, so a
	// service that floods or breaks each connection is tried less and less
	// often. Only a connection that lasted lets it start over.
	const time_point_ns welcomed = std::exchange(welcome_at, 0);
	const duration_ns lasted = welcomed != 0 ? now - welcomed : 0;
	if (lasted >= HEALTHY_CONNECTION)
		kept_retry_delay_ = 0;
	const bool our_own = ret_has_any_code(failure, {FAIL_CANCEL, FAIL_SHUTTING_DOWN});
	const bool short_lived = welcomed != 0 && lasted < SHORT_CONNECTION && !our_own;
	const bool keeps_growing = limited || short_lived;
	if (keeps_growing)
		retry_delay = std::max(retry_delay, kept_retry_delay_);
	if (enabled)
		wait_connect_retry_duration(ret_to_string(failure), false);
	if (keeps_growing)
		kept_retry_delay_ = retry_delay;
}

void qarn_pusher_client::wait_connect_retry_duration(const std::string &reason, bool reset)
{
	if (reset)
		retry_delay = FIRST_RETRY_DELAY;
	const duration_ns base = std::min(2 * retry_delay, MAX_RETRY_BASE);
	const double jitter_seconds = random_.get_double(0, to_seconds(base));
	retry_delay = base + static_cast<duration_ns>(std::llround(jitter_seconds * NS_PER_SEC));
	QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
		.append_string(fmt::sprintf("Reconnecting websocket in %s seconds (%s).",
					    format_duration_seconds(retry_delay), reason));
	const time_point_ns until = steady_now() + retry_delay;
	wait_connect_until_.store(until);
	wait_connect_reason_ = reason;
	arm_connect_timer(until);
}

void qarn_pusher_client::reconnect(qarn_ffl ffl)
{
	QARN_LOG(LOG_PUSHER_CLIENT, log_severity::NOTICE).append_cstr("Ws reconnect requested");
	if (!reconnect_requested_ && loop != nullptr)
		post_pump(ffl);
	reconnect_requested_ = true;
}

void qarn_pusher_client::connected_step()
{
	if (!session_id.empty()) {
		if (ret_t refused = send_requests()) {
			disconnect(ret_chain(refused, QARN_RET(FAIL, "Unable to send requests")));
			return;
		}
		// What left the queue makes room for the subscriptions waiting for it.
		ws_send_awaiting_room(*this);
	}
	supervise();
}

void qarn_pusher_client::supervise()
{
	const time_point_ns now = steady_now();
	if (!welcome_received)
		QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
			.append_string(fmt::sprintf("no welcome yet, polling, timeout=%f seconds", to_seconds(loop_timeout)));
	const time_point_ns next_heartbeat = last_heartbeat_sent_ + heartbeat_interval;
	QARN_LOG(LOG_PUSHER_CLIENT, log_severity::DEBUG)
		.append_string(fmt::sprintf("Next heartbeat in %f seconds", to_seconds(next_heartbeat - now)));
	if (heartbeat_timer_)
		heartbeat_timer_->async_wait(time_t_clock::time_point(time_t_clock::duration(next_heartbeat)),
					     [this](const ret_t &result) { on_heartbeat_timer(result); });
	if (!session_id.empty()) {
		if (last_server_heartbeat != 0 && last_server_heartbeat + heartbeat_interval + session_timeout < now) {
			QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
				.append_cstr("No Heartbeat received from server in ")
				.append_kv({"heartbeat_s", int64_t(heartbeat_interval / NS_PER_SEC)})
				.append_cstr(" seconds");
			disconnect(QARN_RET(FAIL_TIMEOUT, "No Heartbeat"));
		}
		return;
	}
	if (connected_at_ + NO_SESSION_WARNING_AFTER < now &&
	    (last_no_session_warning_ == 0 || last_no_session_warning_ + NO_SESSION_WARNING_EVERY <= now)) {
		last_no_session_warning_ = now;
		QARN_LOG(LOG_PUSHER_CLIENT, log_severity::ERROR)
			.append_kv({"error_message", " No session ID, cannot send requests. Probably didn't get welcome "
						     "message, waiting a bit longer."});
	}
	if (connected_at_ + welcome_timeout < now) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Reconnecting, hoping for welcome (didn't get welcome in %s seconds).",
						    format_duration_seconds(welcome_timeout)));
		welcome_timeout = std::min(2 * welcome_timeout, MAX_WELCOME_TIMEOUT);
		disconnect(QARN_RET(FAIL_TIMEOUT, "No Welcome"));
	}
}

void qarn_pusher_client::on_heartbeat_timer(const ret_t &result)
{
	if (result) {
		disconnect(result);
		return;
	}
	if (get_state() != CONNECTED)
		return;
	const ret_t sent = websocket_->send(HEARTBEAT);
	last_heartbeat_sent_ = steady_now();
	if (sent) {
		QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
			.append_cstr("Could not send heartbeat: ")
			.append_kv({"heartbeat", HEARTBEAT});
		count([](qarn_metric_families &m) -> prometheus::Counter & { return m.websocket_failed_heartbeats_total; });
		disconnect(ret_chain(QARN_RET(FAIL_WSLAY, "Sending Request: %s %d ", HEARTBEAT, int(ret_code(sent))),
				     QARN_RET(FAIL, "Unable to send heartbeat")));
		return;
	}
	heartbeat_owed = true;
	QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO).append_cstr("Message Sent: ").append_kv({"heartbeat", HEARTBEAT});
	count([](qarn_metric_families &m) -> prometheus::Counter & { return m.websocket_successful_heartbeats_total; });
	pump();
}

} // namespace qarn
