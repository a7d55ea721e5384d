// The opening phase of qarn_websocket_wslay: socket connect, the upgrade
// request, the upgrade response read through the HTTP response parser and
// its accept value checked.

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/socket/interval_timer.h"
#include "qarn/socket/socket_interface.h"
#include "qarn/websocket/websocket_handshake.h"
#include "qarn/websocket/websocket_wslay.h"

namespace qarn {
namespace {

// The upgrade response is read this much at a time.
constexpr size_t handshake_read_bytes = 512;

} // namespace

// pump calls this while CONNECTING. connect_started_ is raised before connect_to, so a further
// pump during the connect, such as the connect timer's, does not start a second one. The
// completion only moves the state on; the request is sent by the pump it schedules.
void qarn_websocket_wslay::start_connect()
{
	connect_started_ = true;
	socket_->connect_to(url_.host, port_, [this](ret_t result) {
		if (result) {
			do_disconnect(std::move(result));
			return;
		}
		QARN_LOG(LOG_WEBSOCKET, log_severity::INFO)
			.append_cstr("Socket connected to server ")
			.append_kv({"hostname", url_.host})
			.append_cstr(":")
			.append_kv({"port", int64_t(port_)})
			.append_cstr(" ")
			.append_kv({"path", url_.path})
			.append_cstr(".");
		websocket_state_ = SEND_HANDSHAKE;
		schedule_pump(QARN_FFL);
	});
}

void qarn_websocket_wslay::send_handshake()
{
	QARN_LOG(LOG_WEBSOCKET, log_severity::INFO).append_cstr("qarn_websocket::send_handshake");
	if (send_in_flight_)
		return;
	// An empty send_buf_ means the request has not been made yet. After a partial write it holds
	// the unsent tail: of 300 bytes with 200 taken, 100 stay, the state stays SEND_HANDSHAKE and
	// the next pump sends those 100 without making the request again.
	if (send_buf_.empty()) {
		const qarn_session_interface *session = app_.get_session();
		std::string request = connect_options_.upgrade_request
					      ? connect_options_.upgrade_request(key_)
					      : build_upgrade_request(url_, session != nullptr ? session->get_user_agent() : "",
								      key_, connect_options_);
		if (request.empty()) {
			do_disconnect(QARN_RET(FAIL_PARAM, "No websocket upgrade request can be made for '%s'",
					       url_.to_string()));
			return;
		}
		send_buf_ = std::move(request);
		QARN_LOG(LOG_WEBSOCKET, log_severity::INFO)
			.append_cstr("Upgrading to websockets: '")
			.append_kv({"request_headers", upgrade_request_for_log(send_buf_)})
			.append_cstr("'");
	}
	// The socket is given a pointer into send_buf_, so the buffer must stay as it is until the
	// completion lowers this flag; pumps in between return at the top.
	send_in_flight_ = true;
	const size_t total = send_buf_.size();
	socket_->send(send_buf_.data(), total, [this, total](ret_t result, size_t sent) {
		send_in_flight_ = false;
		if (result) {
			do_disconnect(std::move(result));
			return;
		}
		QARN_LOG(LOG_WEBSOCKET, log_severity::INFO)
			.append_string(fmt::sprintf("Sent %d bytes of %d bytes header", int(sent), int(total)));
		send_buf_.erase(0, sent);
		if (send_buf_.empty()) {
			QARN_LOG(LOG_WEBSOCKET, log_severity::INFO).append_cstr("qarn_websocket::RECV_HELLO");
			websocket_state_ = RECEIVE_HANDSHAKE;
		}
		schedule_pump(QARN_FFL);
	});
}

// Starts one read of at most 512 bytes. Each read overwrites handshake_buf_, which loses nothing,
// since another is started only after http_parser_ has consumed the last one whole.
void qarn_websocket_wslay::receive_handshake()
{
	QARN_LOG(LOG_WEBSOCKET, log_severity::INFO).append_cstr("qarn_websocket::receive_handshake");
	if (recv_in_flight_)
		return;
	handshake_buf_.assign(handshake_read_bytes, '\0');
	recv_in_flight_ = true;
	socket_->recv(handshake_buf_.data(), handshake_buf_.size(), [this](ret_t result, size_t count) {
		recv_in_flight_ = false;
		on_handshake_read(std::move(result), count);
	});
}

// Feeds one read to http_parser_, which reports back through on_code and on_header. A response
// head of 700 bytes takes two reads: the first 512 are consumed whole and another pump is
// scheduled; if the second brings 300, the parser takes 188 and the other 112 go to recv_buf_.
void qarn_websocket_wslay::on_handshake_read(ret_t result, size_t count)
{
	if (result) {
		do_disconnect(std::move(result));
		return;
	}
	count = std::min(count, handshake_buf_.size());
	size_t consumed = 0;
	bool need_more = true;
	// on_code ends the loop by setting http_code_, and the accept flags are judged straight after,
	// so the parser has to have reported the headers by the end of the feed that reports the code.
	while (http_code_ == 0 && consumed < count) {
		const http_response_parser::feed_result fed =
			http_parser_.feed(handshake_buf_.data() + consumed, count - consumed);
		consumed += fed.read;
		need_more = fed.needs_more;
		QARN_LOG(LOG_WEBSOCKET, log_severity::INFO)
			.append_string(fmt::sprintf("Logs, need_more: %d http_code_: %d bytes_available: %d recv_buf_: %d",
						    int(need_more), http_code_, int(count - consumed),
						    int(recv_buf_.size())));
		if (!need_more || fed.read == 0)
			break;
	}
	if (consumed == count && need_more && http_code_ == 0) {
		schedule_pump(QARN_FFL);
		return;
	}
	// A malformed head is told apart only in the log; with http_code_ still 0 it ends in FAIL_AUTH
	// like a refused status.
	if (http_parser_.malformed())
		QARN_LOG(LOG_WEBSOCKET, log_severity::ERROR)
			.append_cstr("Malformed upgrade response: ")
			.append_string(http_parser_.failure());
	QARN_LOG(LOG_WEBSOCKET, log_severity::INFO)
		.append_cstr("End of headers Passing the rest of the data to wslay (")
		.append_kv({"bytes", int64_t(count - consumed)})
		.append_cstr(" bytes).");
	// Frames that came with the head are the framing layer's first bytes.
	if (http_code_ == 101)
		recv_buf_.append(handshake_buf_, consumed, count - consumed);
	http_parser_.reset();
	handshake_buf_.clear();
	if (http_code_ == 101 && accept_ok_ && !accept_refused_) {
		enter_connected();
		return;
	}
	if (http_code_ == 101) {
		QARN_LOG(LOG_WEBSOCKET, log_severity::ERROR).append_cstr("Handshake not completed after upgrade");
	} else {
		QARN_LOG(LOG_WEBSOCKET, log_severity::ERROR)
			.append_cstr("Unexpected HTTP return code upgrading to websockets: ")
			.append_kv({"response_code", int64_t(http_code_)})
			.append_cstr(", expected '101'");
	}
	// FAIL_AUTH is not among the codes for which do_disconnect fires its event, so a refused
	// upgrade does not fire it.
	do_disconnect(qarn_make_ret(FAIL_AUTH, QARN_FFL));
}

void qarn_websocket_wslay::on_code(int code)
{
	QARN_LOG(LOG_WEBSOCKET, log_severity::INFO).append_cstr("Got code: ").append_kv({"response_code", int64_t(code)});
	http_code_ = code;
}

void qarn_websocket_wslay::on_header(std::string_view name, std::string_view value)
{
	QARN_LOG(LOG_WEBSOCKET, log_severity::INFO)
		.append_cstr("Got header: ")
		.append_kv({"header_key", std::string(name)})
		.append_cstr(" value: ")
		.append_kv({"header_value", std::string(value)});
	if (name != "sec-websocket-accept")
		return;
	const std::string expected = websocket_accept_for(key_);
	if (value == expected) {
		accept_ok_ = true;
		return;
	}
	accept_refused_ = true;
	QARN_LOG(LOG_WEBSOCKET, log_severity::ERROR)
		.append_cstr("Got wrong websocket accept header, expected: ")
		.append_kv({"expected_accept", expected})
		.append_cstr(" got: ")
		.append_kv({"actual_accept", std::string(value)});
}

size_t qarn_websocket_wslay::on_body(const char *, size_t size)
{
	// Only a refused upgrade has a body; it is not read.
	return size;
}

// The order counts: the state is CONNECTED before on_open is posted, since the posted task checks
// for it, and the last pump is scheduled at once because frames may already wait in recv_buf_ with
// no socket read to announce them.
void qarn_websocket_wslay::enter_connected()
{
	QARN_LOG(LOG_WEBSOCKET, log_severity::INFO).append_cstr("qarn_websocket_state::CONNECTED");
	if (connect_timer_)
		connect_timer_->cancel();
	connect_timer_.reset();
	websocket_state_ = CONNECTED;
	if (connect_options_.ping_options) {
		ping_timer_ = qarn_interval_timer::create(select_, "websocket_wslay::ping_timer", QARN_FFL);
		ping_timer_->async_wait_interval(connect_options_.ping_options->ping_interval,
						 [this, live = qarn_cancellation_token(token_)](const ret_t &r) {
							 if (!r && !live.expired())
								 ping_tick();
						 });
	}
	// Posted before the pump, so the owner hears of the opening before any
	// message that came with the upgrade.
	const ret_t posted = app_.post(
		[this, live = qarn_cancellation_token(token_)] {
			// The connection may end between the post and this task; the owner then hears on_close
			// without on_open.
			if (!live.expired() && websocket_state_ == CONNECTED) {
				// Called through a copy, since the handler may end the connection and connect
				// anew, which replaces callbacks_.
				const std::function<void()> on_open = callbacks_.on_open;
				on_open();
			}
			return ret_t{};
		},
		QARN_FFL);
	QARN_LOG_FAILURE(posted, LOG_WEBSOCKET, log_severity::ERROR);
	schedule_pump(QARN_FFL);
}

} // namespace qarn
