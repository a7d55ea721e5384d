// The connected phase of qarn_websocket_wslay: the send queue in front of
// wslay, the callbacks that move bytes between wslay and the socket, the
// messages wslay delivers, the close handshake and the ping check.

#include "qarn/log/log.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/socket/interval_timer.h"
#include "qarn/socket/socket_interface.h"
#include "qarn/websocket/websocket_handshake.h"
#include "qarn/websocket/websocket_wslay.h"
#include "util/clock.h"
#include "util/panic.h"

#include <algorithm>
#include <cstring>

namespace qarn {
namespace {

// Messages handed to wslay ahead of the wire: the rest wait in the bounded
// queue, so a peer that stops reading cannot make wslay's own queue grow.
constexpr size_t max_messages_in_wslay = 16;

// Reading pauses while wslay holds this many frames: each ping of the peer
// queues a pong there, so a peer that pings and never reads would grow it
// without bound. The client's own messages have their share below it.
constexpr size_t max_frames_in_wslay = max_messages_in_wslay + 16;

// A socket read asks for this much: what wslay's frame reader holds at once.
constexpr size_t socket_read_bytes = 4096;

// A close reason longer than this does not fit a control frame.
constexpr size_t max_close_reason_bytes = 123;

uint16_t close_code_of(const wslay_event_on_msg_recv_arg &arg) noexcept
{
	if (arg.msg == nullptr || arg.msg_length < 2)
		return 65535;
	return static_cast<uint16_t>(arg.msg[0] << 8 | arg.msg[1]);
}

} // namespace

ret_t qarn_websocket_wslay::send(const std::string &message)
{
	assert_on_loop(QARN_FFL);
	if (websocket_state_ != CONNECTED || closing_ || peer_closed_)
		return QARN_RET(FAIL_UNAVAILABLE, "Websocket isn't connected");
	if (message.size() > MAX_MESSAGE_BYTES)
		return QARN_RET(FAIL_PARAM, "Websocket message of %zu bytes is over the limit of %zu bytes",
				message.size(), MAX_MESSAGE_BYTES);
	if (pending_requests_.size() >= MAX_PENDING_REQUESTS)
		return QARN_RET(FAIL_UNAVAILABLE, "Too many pending websocket requests, hit limit of %d",
				int(MAX_PENDING_REQUESTS));
	QARN_LOG(LOG_WEBSOCKET, log_severity::INFO).append_cstr("Queuing message: ").append_uint(uint32_t(message.size()));
	pending_requests_.push_back(message);
	schedule_pump(qarn_ffl{__FILE__, __func__, __LINE__, "send"});
	return {};
}

void qarn_websocket_wslay::connected_step()
{
	if (!wslay_ctx_)
		qarn_panic(QARN_FFL, "wslay_ctx is null in connected state");
	// A failure recorded since the last step ends the connection now.
	if (last_err_) {
		do_disconnect(ending_reason());
		return;
	}
	if (!closing_ && !peer_closed_) {
		if (ret_t refused = send_requests()) {
			do_disconnect(ret_chain(refused, QARN_RET(FAIL, "Unable to send requests")));
			return;
		}
	}
	if (wslay_event_want_read(wslay_ctx_.get())) {
		const int r = run_wslay(wslay_event_recv);
		// The owner may have ended the connection from inside a message.
		if (websocket_state_ != CONNECTED)
			return;
		// A failure recorded inside (a flood) stopped the read: it,
		// not wslay's code for the stop, is the reason.
		if (last_err_) {
			do_disconnect(ending_reason());
			return;
		}
		if (r != 0) {
			do_disconnect(QARN_RET(FAIL, "wslay_event_recv failed with code: %d", r));
			return;
		}
	}
	if (wslay_event_want_write(wslay_ctx_.get())) {
		const int w = run_wslay(wslay_event_send);
		if (websocket_state_ != CONNECTED)
			return;
		if (w != 0) {
			do_disconnect(QARN_RET(FAIL, "wslay_event_send failed with code: %d", w));
			return;
		}
	}
	if (last_err_) {
		do_disconnect(ending_reason());
		return;
	}
	watch_drain();
	finish_close_if_written();
}

ret_t qarn_websocket_wslay::ending_reason() const
{
	if (closing_)
		return closing_result_;
	if (peer_closed_)
		return peer_closed_;
	return last_err_;
}

ret_t qarn_websocket_wslay::send_requests()
{
	while (!pending_requests_.empty() && wslay_event_get_queued_msg_count(wslay_ctx_.get()) < max_messages_in_wslay) {
		const std::string message = std::move(pending_requests_.front());
		pending_requests_.pop_front();
		wslay_event_msg msg{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t *>(message.data()), message.size()};
		if (const int rc = wslay_event_queue_msg(wslay_ctx_.get(), &msg); rc != 0)
			return QARN_RET(FAIL_WSLAY, "wslay refused a message of %zu bytes with code %d", message.size(), rc);
		QARN_LOG(LOG_WEBSOCKET, log_severity::INFO).append_cstr("Message Sent: ").append_uint(uint32_t(message.size()));
	}
	return {};
}

void qarn_websocket_wslay::begin_close(uint16_t code, const std::string &reason, ret_t result)
{
	if (websocket_state_ == UNCONNECTED || closing_)
		return;
	if (websocket_state_ != CONNECTED) {
		do_disconnect(std::move(result));
		return;
	}
	closing_ = true;
	closing_result_ = std::move(result);
	pending_requests_.clear();
	const size_t length = std::min(reason.size(), max_close_reason_bytes);
	if (const int rc = wslay_event_queue_close(wslay_ctx_.get(), code,
						   reinterpret_cast<const uint8_t *>(reason.data()), length);
	    rc != 0) {
		QARN_LOG(LOG_WEBSOCKET, log_severity::WARN)
			.append_string(fmt::sprintf("Could not queue the close frame: %d", rc));
		do_disconnect(closing_result_);
		return;
	}
	pump();
}

void qarn_websocket_wslay::finish_close_if_written()
{
	wslay_event_context *ctx = wslay_ctx_.get();
	const bool close_under_way = closing_ || peer_closed_ || wslay_event_get_close_sent(ctx) ||
				     !wslay_event_get_read_enabled(ctx);
	if (!close_under_way)
		return;
	// After a close of its own the client waits for the peer's answer, so
	// the peer reads the frame before the socket goes; after the peer's
	// close, or one of wslay's, the written answer is enough.
	const bool answered = !closing_ || wslay_event_get_close_received(ctx);
	if (wslay_event_get_close_sent(ctx) && !send_in_flight_ && send_buf_.empty() && answered) {
		ret_t reason = ending_reason();
		if (!closing_ && !peer_closed_)
			reason = QARN_RET(FAIL, "Websocket closed with code: %d", int(wslay_event_get_status_code_sent(ctx)));
		do_disconnect(std::move(reason));
		return;
	}
	// A peer that takes no more bytes cannot hold the connection open.
	if (close_timer_)
		return;
	close_timer_ = make_deadline_timer(select_, "websocket_wslay::close_timeout", QARN_FFL);
	close_timer_->async_wait_after(CLOSE_TIMEOUT, [this, live = qarn_cancellation_token(token_)](const ret_t &r) {
		if (r || live.expired())
			return;
		do_disconnect(closing_ || peer_closed_ ? ending_reason()
						       : QARN_RET(FAIL_TIMEOUT, "Close not finished in time"));
	});
}

int qarn_websocket_wslay::run_wslay(int (*operation)(wslay_event_context *))
{
	wslay_event_context *ctx = wslay_ctx_.get();
	++wslay_depth_;
	const int r = operation(ctx);
	if (--wslay_depth_ == 0)
		retired_ctx_.reset();
	return r;
}

ssize_t qarn_websocket_wslay::on_wslay_recv(wslay_event_context *ctx, uint8_t *buf, size_t length)
{
	if (length == 0) {
		QARN_LOG(LOG_WEBSOCKET, log_severity::ERROR)
			.append_kv({"error_message", "recv_callback: Zero length data requested"});
		return 0;
	}
	if (last_err_) {
		wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
		return -1;
	}
	if (reading_paused()) {
		wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
		return -1;
	}
	if (!recv_buf_.empty()) {
		const size_t n = std::min(length, recv_buf_.size());
		std::memcpy(buf, recv_buf_.data(), n);
		recv_buf_.erase(0, n);
		QARN_LOG(LOG_WEBSOCKET, log_severity::DEBUG)
			.append_string(fmt::sprintf("Popped %d of %d bytes (%d bytes left)", int(n), int(length),
						    int(recv_buf_.size())));
		// wslay may stop at these bytes without asking again (a frame
		// header cut short): the next ones are asked for now.
		if (recv_buf_.empty())
			start_socket_read();
		return static_cast<ssize_t>(n);
	}
	if (!socket_ || websocket_state_ != CONNECTED || last_err_) {
		wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
		return -1;
	}
	start_socket_read();
	if (last_err_) {
		wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
		return -1;
	}
	wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
	return -1;
}

void qarn_websocket_wslay::start_socket_read()
{
	if (recv_in_flight_ || !socket_ || websocket_state_ != CONNECTED || last_err_)
		return;
	read_buf_.resize(socket_read_bytes);
	recv_in_flight_ = true;
	QARN_LOG(LOG_WEBSOCKET, log_severity::DEBUG)
		.append_string(fmt::sprintf("Scheduled read of %zu bytes", read_buf_.size()));
	socket_->recv(read_buf_.data(), read_buf_.size(),
		      [this](ret_t result, size_t count) { on_socket_read(std::move(result), count); });
}

bool qarn_websocket_wslay::reading_paused() const
{
	return wslay_ctx_ && wslay_event_get_queued_msg_count(wslay_ctx_.get()) >= max_frames_in_wslay;
}

void qarn_websocket_wslay::watch_drain()
{
	assert_on_loop(QARN_FFL);
	if (!reading_paused()) {
		release_timer(drain_timer_);
		return;
	}
	if (drain_timer_)
		return;
	note_reading_pause(wslay_event_get_queued_msg_count(wslay_ctx_.get()));
	drain_timer_ = make_deadline_timer(select_, "websocket_wslay::drain_timeout", QARN_FFL);
	drain_timer_->async_wait_after(DRAIN_TIMEOUT, [this, live = qarn_cancellation_token(token_)](const ret_t &r) {
		// Released by the step that finds reading going again.
		if (r || live.expired())
			return;
		do_disconnect(QARN_RET(FAIL_TIMEOUT, "The peer does not read: %zu frames waiting",
				       wslay_event_get_queued_msg_count(wslay_ctx_.get())));
	});
}

void qarn_websocket_wslay::on_socket_read(ret_t result, size_t count)
{
	recv_in_flight_ = false;
	QARN_LOG(LOG_WEBSOCKET, log_severity::DEBUG).append_string(fmt::sprintf("Received %zu bytes", count));
	if (!result && count == 0)
		result = QARN_RET(FAIL_END_OF_FILE, "The websocket's socket read nothing");
	if (result)
		last_err_ = std::move(result);
	else
		recv_buf_.append(read_buf_, 0, std::min(count, read_buf_.size()));
	// Also a failure: kept in last_err_, the next step reports it.
	schedule_pump(QARN_FFL);
}

ssize_t qarn_websocket_wslay::on_wslay_send(wslay_event_context *ctx, const uint8_t *data, size_t length)
{
	if (length == 0) {
		QARN_LOG(LOG_WEBSOCKET, log_severity::ERROR)
			.append_kv({"error_message", "send_callback: Zero length data"});
		return 0;
	}
	if (!socket_ || websocket_state_ != CONNECTED || last_err_) {
		wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
		return -1;
	}
	// One chunk at a time: new frame bytes wait in wslay until the socket
	// has written the previous ones.
	if (send_in_flight_ || !send_buf_.empty()) {
		wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
		return -1;
	}
	QARN_LOG(LOG_WEBSOCKET, log_severity::DEBUG)
		.append_string(fmt::sprintf("Appending %d bytes to send_buf_, total_size: %d", int(length), int(length)));
	send_buf_.assign(reinterpret_cast<const char *>(data), length);
	start_socket_write();
	if (last_err_) {
		wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
		return -1;
	}
	return static_cast<ssize_t>(length);
}

void qarn_websocket_wslay::start_socket_write()
{
	QARN_LOG(LOG_WEBSOCKET, log_severity::DEBUG)
		.append_string(fmt::sprintf("Scheduled send of %d bytes", int(send_buf_.size())));
	send_in_flight_ = true;
	socket_->send(send_buf_.data(), send_buf_.size(),
		      [this](ret_t result, size_t count) { on_socket_written(std::move(result), count); });
}

void qarn_websocket_wslay::on_socket_written(ret_t result, size_t count)
{
	send_in_flight_ = false;
	if (result) {
		last_err_ = std::move(result);
		schedule_pump(QARN_FFL);
		return;
	}
	QARN_LOG(LOG_WEBSOCKET, log_severity::DEBUG).append_string(fmt::sprintf("Sent %d bytes", int(count)));
	send_buf_.erase(0, std::min(count, send_buf_.size()));
	// The rest of a partial write goes before any new frame bytes.
	if (!send_buf_.empty()) {
		start_socket_write();
		return;
	}
	schedule_pump(QARN_FFL);
}

void qarn_websocket_wslay::on_wslay_msg_recv(const wslay_event_on_msg_recv_arg &arg)
{
	// Ended from inside an earlier message of the same read, or to be ended
	// at the next step for what an earlier one was (a flood).
	if (websocket_state_ != CONNECTED || last_err_)
		return;
	switch (arg.opcode) {
	case WSLAY_CONTINUATION_FRAME:
		count_peer_frame(PEER_CONTINUATION);
		break;
	case WSLAY_TEXT_FRAME: {
		// After a close of its own the client reads only to the peer's close.
		if (closing_)
			break;
		const std::string text(reinterpret_cast<const char *>(arg.msg), arg.msg == nullptr ? 0 : arg.msg_length);
		// Its length only: a message may carry a token, and its owner
		// decides what of it may be shown.
		QARN_LOG(LOG_WEBSOCKET, log_severity::INFO).append_cstr("Message Received: ").append_uint(uint32_t(text.size()));
		// A copy: the owner may connect anew from inside and replace it.
		const std::function<void(const std::string &)> on_message = callbacks_.on_message;
		on_message(text);
		break;
	}
	case WSLAY_BINARY_FRAME:
		count_peer_frame(PEER_BINARY);
		break;
	case WSLAY_CONNECTION_CLOSE:
		peer_closed_ = QARN_RET(FAIL, "Got WSLAY_CONNECTION_CLOSE: Code=%i", int(close_code_of(arg)));
		break;
	case WSLAY_PING:
		count_peer_frame(PEER_PING);
		break;
	case WSLAY_PONG:
		on_pong();
		break;
	default:
		count_peer_frame(PEER_UNKNOWN_OPCODE);
		break;
	}
}

void qarn_websocket_wslay::on_wslay_frame_start(const wslay_event_on_frame_recv_start_arg &arg)
{
	// Control frames may come between a message's fragments; wslay fails
	// a continuation outside a message itself.
	if (wslay_is_ctrl_frame(arg.opcode))
		return;
	message_fragments_ = arg.opcode == WSLAY_CONTINUATION_FRAME ? message_fragments_ + 1 : 1;
	// Recorded, not acted on: wslay is reading; the step ends it after.
	if (message_fragments_ <= MAX_MESSAGE_FRAGMENTS || last_err_)
		return;
	last_err_ = QARN_RET(FAIL_LIMIT, "The peer sent a message in more than %zu fragments", MAX_MESSAGE_FRAGMENTS);
	QARN_LOG(LOG_WEBSOCKET, log_severity::WARN)
		.append_string(fmt::sprintf("The peer sent a message in more than %zu fragments: the connection ends",
					    MAX_MESSAGE_FRAGMENTS));
}

void qarn_websocket_wslay::ping_tick()
{
	// A closing connection ends by its close timer, not by a missed pong.
	if (websocket_state_ != CONNECTED || !wslay_ctx_ || closing_ || peer_closed_)
		return;
	if (pong_timer_) {
		do_disconnect(QARN_RET(FAIL_TIMEOUT, "Missing pong from previous ping when attempting new ping"));
		return;
	}
	pong_timer_ = make_deadline_timer(select_, "websocket_wslay::pong_timeout", QARN_FFL);
	pong_timer_->async_wait_after(connect_options_.ping_options->pong_timeout,
				      [this, live = qarn_cancellation_token(token_)](const ret_t &r) {
					      if (!r && !live.expired())
						      do_disconnect(QARN_RET(FAIL_TIMEOUT, "No pong received"));
				      });
	wslay_event_msg ping{WSLAY_PING, nullptr, 0};
	if (const int rc = wslay_event_queue_msg(wslay_ctx_.get(), &ping); rc != 0) {
		do_disconnect(QARN_RET(FAIL_WSLAY, "Could not queue new ping message for transmission: %d", rc));
		return;
	}
	pump();
}

void qarn_websocket_wslay::on_pong()
{
	if (!pong_timer_) {
		count_peer_frame(PEER_UNASKED_PONG);
		return;
	}
	QARN_LOG(LOG_WEBSOCKET, log_severity::INFO).append_cstr("WSLAY_PONG");
	pong_timer_->cancel();
	pong_timer_.reset();
}

void qarn_websocket_wslay::count_peer_frame(peer_frame kind)
{
	// Recorded, not acted on: wslay is reading; the step ends it after.
	last_err_ = peer_frames_[kind].add(steady_now());
}

void qarn_websocket_wslay::note_reading_pause(size_t waiting)
{
	const time_point_ns now = steady_now();
	if (reading_pauses_ > 0 && now - reading_pauses_since_ >= peer_frame_count::RECORD_INTERVAL)
		record_reading_pauses(now);
	if (reading_pauses_++ > 0)
		return;
	reading_pauses_since_ = now;
	QARN_LOG(LOG_WEBSOCKET, log_severity::WARN)
		.append_string(fmt::sprintf("Reading paused: the peer has not taken %zu frames", waiting));
}

void qarn_websocket_wslay::record_reading_pauses(time_point_ns now)
{
	// A lone pause was told as it came.
	if (reading_pauses_ > 1)
		QARN_LOG(LOG_WEBSOCKET, log_severity::WARN)
			.append_string(fmt::sprintf("Reading paused %zu times in %.1f s: the peer did not take the "
						    "frames waiting for it",
						    reading_pauses_, to_seconds(now - reading_pauses_since_)));
	reading_pauses_ = 0;
}

ssize_t qarn_websocket_wslay::wslay_recv_callback(wslay_event_context *ctx, uint8_t *buf, size_t len, int,
						  void *user)
{
	return static_cast<qarn_websocket_wslay *>(user)->on_wslay_recv(ctx, buf, len);
}

ssize_t qarn_websocket_wslay::wslay_send_callback(wslay_event_context *ctx, const uint8_t *data, size_t len, int,
						  void *user)
{
	return static_cast<qarn_websocket_wslay *>(user)->on_wslay_send(ctx, data, len);
}

int qarn_websocket_wslay::wslay_genmask_callback(wslay_event_context *ctx, uint8_t *buf, size_t len, void *user)
{
	if (websocket_random_bytes(static_cast<qarn_websocket_wslay *>(user)->select_, buf, len))
		return 0;
	wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
	return -1;
}

void qarn_websocket_wslay::wslay_msg_recv_callback(wslay_event_context *, const wslay_event_on_msg_recv_arg *arg,
						   void *user)
{
	static_cast<qarn_websocket_wslay *>(user)->on_wslay_msg_recv(*arg);
}

void qarn_websocket_wslay::wslay_frame_start_callback(wslay_event_context *,
						      const wslay_event_on_frame_recv_start_arg *arg, void *user)
{
	static_cast<qarn_websocket_wslay *>(user)->on_wslay_frame_start(*arg);
}

} // namespace qarn
