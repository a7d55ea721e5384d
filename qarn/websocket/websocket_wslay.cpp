/*
 * Starts and ends a client connection and dispatches its steps on the loop's thread. connect
 * clears what an earlier connection left, makes the framing context, the socket and the connect
 * timer, then schedules pump, which picks the next step by websocket_state_. disconnect, close and
 * schedule_pump post their work, and each posted task first checks the liveness token, so one that
 * outlives the client does nothing. Failures of the opening end in do_disconnect, which releases
 * the connection's parts, returns the state to UNCONNECTED and calls on_close last; from that
 * state connect may be called again.
 */
#include "qarn/websocket/websocket_wslay.h"

#include "qarn/app.h"
#include "qarn/app_sockets.h"
#include "qarn/log/log.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/socket/interval_timer.h"
#include "qarn/websocket/websocket_handshake.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/panic.h"

#include "util/nlohmann_json.h"

namespace qarn {

void qarn_websocket_wslay::release_timer(std::shared_ptr<qarn_deadline_timer> &timer)
{
	if (timer)
		timer->cancel();
	timer.reset();
}

qarn_websocket_wslay::qarn_websocket_wslay(qarn_application &app, qarn_metric_collector_interface *collector)
	: qarn_websocket_wslay(app, std::shared_ptr<qarn_socket_interface>())
{
	collector_ = collector;
}

qarn_websocket_wslay::qarn_websocket_wslay(qarn_application &app, std::shared_ptr<qarn_socket_interface> socket)
	: app_(app), select_(app.get_loop()), given_socket_(std::move(socket)), http_parser_(*this),
	  token_(qarn_cancellation_token_source::create())
{
	wslay_callbacks_.recv_callback = wslay_recv_callback;
	wslay_callbacks_.send_callback = wslay_send_callback;
	wslay_callbacks_.genmask_callback = wslay_genmask_callback;
	wslay_callbacks_.on_msg_recv_callback = wslay_msg_recv_callback;
	wslay_callbacks_.on_frame_recv_start_callback = wslay_frame_start_callback;
}

// do_disconnect is what empties socket_, so a connection still open here stops the program.
// Letting go of the token source is what the live.expired() checks in posted tasks and timers look
// for.
qarn_websocket_wslay::~qarn_websocket_wslay()
{
	if (socket_)
		qarn_panic(QARN_FFL, "websocket is destructed with an existent socket!");
	token_.reset();
}

void qarn_websocket_wslay::assert_on_loop(qarn_ffl ffl) const
{
	if (!select_.is_executing_thread())
		qarn_panic(ffl, "websocket used off its loop's thread");
}

qarn_websocket_interface::connection_handle qarn_websocket_wslay::connect(http::url url, qarn_callbacks callbacks,
									 qarn_connect_options options)
{
	assert_on_loop(QARN_FFL);
	if (websocket_state_ != UNCONNECTED) {
		QARN_LOG(LOG_WEBSOCKET, log_severity::ERROR)
			.append_string(fmt::sprintf("Current state '%s' does not allow connection",
						    websocket_state_log_name(websocket_state_)));
		return {};
	}
	url_ = std::move(url);
	callbacks_ = std::move(callbacks);
	connect_options_ = std::move(options);
	const bool secure = is_secure_websocket_scheme(url_.scheme);
	// A port in the URL wins: wss with none gives 443, ws with none 80, and either with 9000 gives
	// 9000.
	port_ = url_.port > 0 ? url_.port : (secure ? 443 : 80);

	// Everything of an earlier connection goes; the key is new for each.
	key_ = make_websocket_key(select_);
	accept_ok_ = false;
	accept_refused_ = false;
	http_code_ = 0;
	http_parser_.reset();
	recv_buf_.clear();
	last_err_.reset();
	peer_closed_.reset();
	closing_ = false;
	closing_result_.reset();
	connect_started_ = false;
	message_fragments_ = 0;
	// A failure from here on does not change what connect returns. It waits in last_err_ for the
	// scheduled pump, which ends the connection with it, so the owner hears of it through
	// on_close.
	if (key_.empty())
		last_err_ = QARN_RET(FAIL_SYSTEM_ERROR, "No random bytes for the websocket key");

	wslay_event_context *ctx = nullptr;
	if (wslay_event_context_client_init(&ctx, &wslay_callbacks_, this) != 0 || ctx == nullptr)
		last_err_ = QARN_RET(FAIL_MALLOC, "Could not make the websocket's framing context");
	wslay_ctx_.reset(ctx);
	if (wslay_ctx_)
		wslay_event_config_set_max_recv_msg_length(wslay_ctx_.get(), MAX_MESSAGE_BYTES);

	// The move empties given_socket_, so a later connect makes a socket of its own.
	socket_ = given_socket_ ? std::move(given_socket_) : create_socket(app_.get_config(), collector_, select_, secure);
	websocket_state_ = CONNECTING;
	connect_start_ = steady_now();
	connect_timer_ = make_deadline_timer(select_, "websocket::connect_timeout_timer", QARN_FFL);
	// The timer only runs pump, which measures the limit itself from connect_start_. Any pump
	// during the opening can therefore find the time used up, and connect_start_ has to be set
	// before one runs.
	connect_timer_->async_wait_after(connect_options_.connect_timeout.value_or(WEBSOCKET_DEFAULT_CONNECT_TIMEOUT),
					 [this, live = qarn_cancellation_token(token_)](const ret_t &r) {
						 if (!r && !live.expired())
							 pump();
					 });
	schedule_pump(QARN_FFL);
	// Unlike disconnect, the handle's function ends the connection in place, with an empty reason.
	return std::make_shared<qarn_websocket_connection>([this, live = qarn_cancellation_token(token_)] {
		if (!live.expired())
			do_disconnect({});
	});
}

void qarn_websocket_wslay::disconnect(ret_t reason)
{
	assert_on_loop(QARN_FFL);
	const ret_t posted = select_.post(
		[this, live = qarn_cancellation_token(token_), reason = std::move(reason)] {
			if (!live.expired())
				do_disconnect(reason);
		},
		qarn_ffl{__FILE__, __func__, __LINE__, "disconnect"});
	QARN_LOG_FAILURE(posted, LOG_WEBSOCKET, log_severity::ERROR);
}

void qarn_websocket_wslay::close(uint16_t code, std::string reason, ret_t result)
{
	assert_on_loop(QARN_FFL);
	const ret_t posted = select_.post(
		[this, live = qarn_cancellation_token(token_), code, reason = std::move(reason),
		 result = std::move(result)] {
			if (!live.expired())
				begin_close(code, reason, result);
		},
		qarn_ffl{__FILE__, __func__, __LINE__, "close"});
	QARN_LOG_FAILURE(posted, LOG_WEBSOCKET, log_severity::ERROR);
}

// Posting lets the caller return before pump runs. Pumps that pile up during the opening start
// nothing twice, because connect_started_ and the in-flight flags stop them.
void qarn_websocket_wslay::schedule_pump(qarn_ffl ffl)
{
	const ret_t posted = select_.post(
		[this, live = qarn_cancellation_token(token_)] {
			if (!live.expired())
				pump();
		},
		ffl);
	QARN_LOG_FAILURE(posted, LOG_WEBSOCKET, log_severity::ERROR);
}

void qarn_websocket_wslay::pump()
{
	QARN_LOG(LOG_WEBSOCKET, log_severity::DEBUG)
		.append_string(fmt::sprintf("pump state: %s", websocket_state_log_name(websocket_state_)));
	if (websocket_state_ == CONNECTING || websocket_state_ == SEND_HANDSHAKE ||
	    websocket_state_ == RECEIVE_HANDSHAKE) {
		const duration_ns limit = connect_options_.connect_timeout.value_or(WEBSOCKET_DEFAULT_CONNECT_TIMEOUT);
		if (steady_now() - connect_start_ >= limit) {
			do_disconnect(QARN_RET(FAIL_TIMEOUT, "Failed to connect state: %d", int(websocket_state_)));
			return;
		}
		if (last_err_) {
			do_disconnect(last_err_);
			return;
		}
	}
	switch (websocket_state_) {
	case CONNECTING:
		if (!connect_started_)
			start_connect();
		break;
	case SEND_HANDSHAKE:
		send_handshake();
		break;
	case RECEIVE_HANDSHAKE:
		receive_handshake();
		break;
	case CONNECTED:
		connected_step();
		break;
	case UNCONNECTED:
		break;
	}
}

// The reason is taken by value because pump passes last_err_, which is reset below before on_close
// gets the reason. A second call finds UNCONNECTED and returns, so on_close is not called again.
void qarn_websocket_wslay::do_disconnect(ret_t reason)
{
	if (websocket_state_ == UNCONNECTED)
		return;
	// The event fires only when the code differs from the last one kept. Two FAIL_CONNECT endings
	// in a row fire it once; with another failure's code between them it fires twice. An ending
	// without a reason leaves last_err_code_ alone.
	if (reason && reason->get_code() != last_err_code_) {
		if (ret_has_any_code(reason, {FAIL_TIMEOUT, FAIL_CONNECT})) {
			qarn_event event;
			event.type = WEB_REQUEST_STATUS_UPDATED;
			event.time = qarn_now();
			event.ffl = qarn_ffl{__FILE__, __func__, __LINE__, "do_disconnect"};
			event.data = false;
			QARN_LOG_FAILURE(app_.fire_event(std::move(event)), LOG_CORVO, log_severity::ERROR);
		}
		last_err_code_ = reason->get_code();
	}
	if (socket_) {
		socket_->close();
		socket_.reset();
	}
	// wslay may still be on the stack (the owner ended the connection from
	// inside a message): its context goes once wslay has returned.
	if (wslay_depth_ > 0)
		retired_ctx_ = std::move(wslay_ctx_);
	wslay_ctx_.reset();
	release_timer(connect_timer_);
	release_timer(pong_timer_);
	release_timer(close_timer_);
	release_timer(drain_timer_);
	const time_point_ns now = steady_now();
	for (peer_frame_count &count : peer_frames_)
		count.record(now);
	record_reading_pauses(now);
	if (ping_timer_)
		ping_timer_->cancel();
	ping_timer_.reset();
	websocket_state_ = UNCONNECTED;
	send_buf_.clear();
	send_in_flight_ = false;
	recv_buf_.clear();
	recv_in_flight_ = false;
	pending_requests_.clear();
	last_err_.reset();
	peer_closed_.reset();
	closing_ = false;
	closing_result_.reset();
	// By now the state is UNCONNECTED and the members are cleared, so the handler may call connect
	// at once. The callable was moved to a local, so new callbacks_ do not replace it while it
	// runs.
	const std::function<void(const ret_t &)> on_close = std::exchange(callbacks_.on_close, [](const ret_t &) {});
	on_close(reason);
}

json_ptr qarn_websocket_wslay::status_json()
{
	assert_on_loop(QARN_FFL);
	nlohmann::json status;
	status["websocket_state_"] = websocket_state_json_name(websocket_state_);
	status["url_"] = url_.to_string();
	// Taken from last_err_code_, which outlives the connection; last_err_ itself is cleared by
	// do_disconnect.
	status["last_err_"] = std::string(ret_code_name(last_err_code_));
	nlohmann::json pending = nlohmann::json::array();
	// Only the sizes of the waiting messages are shown, not their text.
	for (const std::string &message : pending_requests_)
		pending.push_back(message.size());
	status["pending_requests_"] = std::move(pending);
	nlohmann::json options = connect_options_;
	options["headers"].erase("Authorization");
	status["connect_options_"] = std::move(options);
	return nlohmann_to_json_c(status);
}

} // namespace qarn
