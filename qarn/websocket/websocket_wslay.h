#pragma once

// The RFC 6455 client: a socket of the socket stack (TLS for "wss" and
// "https", behind the configured proxy), the upgrade written and read here,
// frames by wslay. One routine, pump, does what the state calls for; every
// socket completion, timer and request schedules it on the application loop.
// Threads: everything on the application loop, asserted at the entry points;
// no locks. Callbacks run on the loop and may end the connection.

#include "qarn/http/http_response_parser.h"
#include "qarn/websocket/cancellation_token.h"
#include "qarn/websocket/peer_frame_count.h"
#include "qarn/websocket/websocket_interface.h"

#include <wslay/wslay.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace qarn {

class qarn_application;
class qarn_deadline_timer;
class qarn_interval_timer;
class qarn_metric_collector_interface;
class qarn_select;
class qarn_socket_interface;

class qarn_websocket_wslay final : public qarn_websocket_interface, private http_response_handler {
public:
	// send refuses a message beyond this many waiting.
	static constexpr size_t MAX_PENDING_REQUESTS = 1024;
	// The largest message either way: a longer one from the server ends the
	// connection with close code 1009, a longer one to send is refused.
	static constexpr size_t MAX_MESSAGE_BYTES = 1024 * 1024;
	// The most frames one message from the server may come in: wslay keeps
	// each fragment in allocations of its own, about 90 bytes of heap
	// whatever its payload, so a message of 1-byte fragments would cost far
	// more than its bytes. More ends the connection.
	static constexpr size_t MAX_MESSAGE_FRAGMENTS = 1024;
	// How long a close may take, ours written and answered or the peer's
	// answered, before the socket is closed anyway.
	static constexpr duration_ns CLOSE_TIMEOUT = 5 * NS_PER_SEC;
	// How long reading may stay paused for a peer that does not take the
	// frames it made wslay queue (a pong for each of its pings) before the
	// connection ends.
	static constexpr duration_ns DRAIN_TIMEOUT = 30 * NS_PER_SEC;

	// Its sockets count into the collector's metrics when there is one.
	explicit qarn_websocket_wslay(qarn_application &app, qarn_metric_collector_interface *collector = nullptr);
	// Connects over socket instead of a socket of its own making.
	qarn_websocket_wslay(qarn_application &app, std::shared_ptr<qarn_socket_interface> socket);
	// The connection must have ended (socket released) before: an owner
	// drops the client through drop_on_loop, never from inside its callbacks.
	~qarn_websocket_wslay() override;

	connection_handle connect(http::url url, qarn_callbacks callbacks, qarn_connect_options options) override;
	ret_t send(const std::string &message) override;
	void disconnect(ret_t reason) override;
	void close(uint16_t code, std::string reason, ret_t result) override;
	json_ptr status_json() override;

	qarn_websocket_state get_state() const noexcept { return websocket_state_; }

private:
	struct wslay_ctx_deleter {
		void operator()(wslay_event_context *ctx) const noexcept { wslay_event_context_free(ctx); }
	};
	using wslay_ctx_ptr = std::unique_ptr<wslay_event_context, wslay_ctx_deleter>;

	// The dispatcher; schedule_pump posts it, guarded by the liveness token.
	void pump();
	void schedule_pump(qarn_ffl ffl);
	// Ends the connection in place: socket closed, framing and timers gone,
	// queue dropped, then on_close with reason. Nothing after it may touch
	// the client: on_close may drop it.
	void do_disconnect(ret_t reason);
	void assert_on_loop(qarn_ffl ffl) const;
	static void release_timer(std::shared_ptr<qarn_deadline_timer> &timer);

	// The opening phase (websocket_upgrade.cpp).
	void start_connect();
	void send_handshake();
	void receive_handshake();
	void on_handshake_read(ret_t result, size_t count);
	void enter_connected();
	void on_code(int code) override;
	void on_header(std::string_view name, std::string_view value) override;
	size_t on_body(const char *data, size_t size) override;

	// The connected phase (websocket_frames.cpp).
	void connected_step();
	void begin_close(uint16_t code, const std::string &reason, ret_t result);
	ret_t send_requests();
	void finish_close_if_written();
	// What the connection ends with: the close asked for, the peer's close,
	// else a socket failure.
	ret_t ending_reason() const;
	void ping_tick();
	void on_pong();
	// The peer's frames that are counted, not handed on: a flood of one
	// kind is a failure that ends the connection at the next step.
	enum peer_frame : uint8_t {
		PEER_PING,
		PEER_UNASKED_PONG,
		PEER_BINARY,
		PEER_CONTINUATION,
		PEER_UNKNOWN_OPCODE,
		PEER_FRAME_KINDS,
	};
	void count_peer_frame(peer_frame kind);
	// The first pause of an interval is told at once, the count of the
	// interval's pauses when it is over (at the next pause or the end).
	void note_reading_pause(size_t waiting);
	void record_reading_pauses(time_point_ns now);
	// Calls into wslay; a context retired meanwhile is freed once the
	// outermost call has returned.
	int run_wslay(int (*operation)(wslay_event_context *));
	ssize_t on_wslay_recv(wslay_event_context *ctx, uint8_t *buf, size_t length);
	// While wslay holds too many frames the peer has not taken, no more of
	// its bytes are read; a peer that does not drain them in time ends it.
	// Thread: the application loop (the step, wslay's read callback and the
	// drain timer all run there); watch_drain asserts it, so no lock.
	bool reading_paused() const;
	void watch_drain();
	void start_socket_read();
	ssize_t on_wslay_send(wslay_event_context *ctx, const uint8_t *data, size_t length);
	void on_wslay_msg_recv(const wslay_event_on_msg_recv_arg &arg);
	void on_wslay_frame_start(const wslay_event_on_frame_recv_start_arg &arg);
	void on_socket_read(ret_t result, size_t count);
	void on_socket_written(ret_t result, size_t count);
	void start_socket_write();
	static ssize_t wslay_recv_callback(wslay_event_context *ctx, uint8_t *buf, size_t len, int flags, void *user);
	static ssize_t wslay_send_callback(wslay_event_context *ctx, const uint8_t *data, size_t len, int flags,
					   void *user);
	static int wslay_genmask_callback(wslay_event_context *ctx, uint8_t *buf, size_t len, void *user);
	static void wslay_msg_recv_callback(wslay_event_context *ctx, const wslay_event_on_msg_recv_arg *arg,
					    void *user);
	static void wslay_frame_start_callback(wslay_event_context *ctx, const wslay_event_on_frame_recv_start_arg *arg,
					       void *user);

	qarn_application &app_;
	qarn_metric_collector_interface *collector_ = nullptr;
	qarn_select &select_;
	std::shared_ptr<qarn_socket_interface> socket_;
	// The socket given to the constructor, used by the next connect.
	std::shared_ptr<qarn_socket_interface> given_socket_;
	http::url url_;
	int port_ = 0;
	std::deque<std::string> pending_requests_;
	// Kept until the connection ends because of it, never cleared by a
	// later step: a failure between two steps still ends the connection.
	ret_t last_err_;
	// The peer's close frame: the connection ends with it once wslay's
	// answering close is written.
	ret_t peer_closed_;
	ret_code_t last_err_code_ = T_OK;
	time_point_ns connect_start_ = 0;
	qarn_websocket_state websocket_state_ = UNCONNECTED;
	bool connect_started_ = false;
	wslay_ctx_ptr wslay_ctx_;
	wslay_ctx_ptr retired_ctx_;
	int wslay_depth_ = 0;
	// Bytes handed over by wslay (or the upgrade request) not yet written;
	// the socket writes from it while send_in_flight_.
	std::string send_buf_;
	bool send_in_flight_ = false;
	// Bytes read and not yet taken by wslay; read_buf_ receives the socket's
	// read while recv_in_flight_.
	std::string recv_buf_;
	std::string read_buf_;
	bool recv_in_flight_ = false;
	std::string handshake_buf_;
	std::shared_ptr<qarn_deadline_timer> connect_timer_;
	std::shared_ptr<qarn_interval_timer> ping_timer_;
	std::shared_ptr<qarn_deadline_timer> pong_timer_;
	std::shared_ptr<qarn_deadline_timer> close_timer_;
	std::shared_ptr<qarn_deadline_timer> drain_timer_;
	// By peer_frame; each connection's end records what they hold. wslay
	// itself fails a connection at a continuation outside a message or an
	// unknown opcode; they are counted should one reach the client all the same.
	std::array<peer_frame_count, PEER_FRAME_KINDS> peer_frames_{
		peer_frame_count({"Ping", "pings", log_severity::DEBUG, LOG_WEBSOCKET}),
		peer_frame_count({"Pong", "unasked pongs", log_severity::WARN, LOG_WEBSOCKET}),
		peer_frame_count({"Binary frame", "binary frames", log_severity::WARN, LOG_WEBSOCKET}),
		peer_frame_count({"Continuation frame", "continuation frames", log_severity::WARN, LOG_WEBSOCKET}),
		peer_frame_count({"Unknown opcode", "frames of unknown opcodes", log_severity::WARN, LOG_WEBSOCKET}),
	};
	// The frames of the server's message being read so far.
	size_t message_fragments_ = 0;
	// The read pauses since reading_pauses_since_ not yet in a record.
	size_t reading_pauses_ = 0;
	time_point_ns reading_pauses_since_ = 0;
	// Set by close: the result the connection ends with once the close frame
	// is written.
	bool closing_ = false;
	ret_t closing_result_;
	std::string key_;
	bool accept_ok_ = false;
	// A wrong accept value refuses the upgrade even beside a right one.
	bool accept_refused_ = false;
	int http_code_ = 0;
	http_response_parser http_parser_;
	wslay_event_callbacks wslay_callbacks_{};
	qarn_callbacks callbacks_;
	qarn_connect_options connect_options_;
	std::shared_ptr<qarn_cancellation_token_source> token_;
};

} // namespace qarn
