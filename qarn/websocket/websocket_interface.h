#pragma once

// The websocket client interface: one connection, opened once, with its
// callbacks, options and states.
// Threads: every call and every callback on the application loop; no locks.

#include "qarn/http/url.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qarn {

enum qarn_websocket_state : int {
	UNCONNECTED = 0,
	CONNECTING = 1,
	SEND_HANDSHAKE = 2,
	RECEIVE_HANDSHAKE = 3,
	CONNECTED = 4,
};

// The names of the status object and of log texts; "UNCONNECTED" for a
// value outside the table.
const char *websocket_state_json_name(int state) noexcept;
const char *websocket_state_log_name(int state) noexcept;

struct qarn_ping_options {
	// Between two pings, from the moment the connection opened.
	duration_ns ping_interval = 0;
	// How long a pong may take.
	duration_ns pong_timeout = 0;
};

// The last release of a connection's handle ends the connection at once.
class qarn_websocket_connection {
public:
	explicit qarn_websocket_connection(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
	~qarn_websocket_connection()
	{
		if (on_release_)
			std::exchange(on_release_, nullptr)();
	}
	qarn_websocket_connection(const qarn_websocket_connection &) = delete;
	qarn_websocket_connection &operator=(const qarn_websocket_connection &) = delete;

private:
	std::function<void()> on_release_;
};

class qarn_websocket_interface {
public:
	struct qarn_callbacks {
		// The upgrade succeeded.
		std::function<void()> on_open = [] {};
		// One whole text message. How many the peer may send is the
		// owner's to bound (peer_message_rate): only it can tell an answer
		// to its own request from a message sent unasked.
		std::function<void(const std::string &)> on_message = [](const std::string &) {};
		// At most once per connection: empty when the owner ended it.
		std::function<void(const ret_t &)> on_close = [](const ret_t &) {};
	};

	struct qarn_connect_options {
		// The "Sec-WebSocket-Protocol" asked for.
		std::optional<std::string> subprotocol;
		// Extra request headers; never replace a header of the upgrade's own.
		std::map<std::string, std::string> headers;
		// The limit of the whole opening phase; 10 s when absent.
		std::optional<duration_ns> connect_timeout;
		// No pings when absent.
		std::optional<qarn_ping_options> ping_options;
		// For a peer that wants a request of its own form: the whole upgrade
		// request made from the connection's key, in place of the client's
		// (the options' headers and subprotocol then go unused); an empty
		// text refuses the connection. Not part of the JSON form.
		std::function<std::string(const std::string &key)> upgrade_request;
	};

	using connection_handle = std::shared_ptr<qarn_websocket_connection>;

	virtual ~qarn_websocket_interface() = default;

	// Only while unconnected: an empty handle otherwise. Keep the handle for
	// as long as the connection is wanted.
	virtual connection_handle connect(http::url url, qarn_callbacks callbacks, qarn_connect_options options) = 0;
	// Queues one text message; a failure says why it was refused.
	virtual ret_t send(const std::string &message) = 0;
	// Ends the connection on a later turn of the loop, without a close frame;
	// on_close receives reason.
	virtual void disconnect(ret_t reason) = 0;
	// Ends the connection on a later turn of the loop with a close frame of
	// that code and reason (messages still queued are dropped, later ones
	// not delivered); on_close receives result once the peer has answered
	// the frame or ended the stream, or after a short time-out.
	virtual void close(uint16_t code, std::string reason, ret_t result) = 0;
	// The caller owns the object.
	virtual json_ptr status_json() = 0;
};

using qarn_callbacks = qarn_websocket_interface::qarn_callbacks;
using qarn_connect_options = qarn_websocket_interface::qarn_connect_options;

// "wss" and "https": the schemes that go over TLS, whatever the port.
bool is_secure_websocket_scheme(std::string_view scheme) noexcept;

// The limit of the opening phase when the options give none.
constexpr duration_ns WEBSOCKET_DEFAULT_CONNECT_TIMEOUT = 10 * NS_PER_SEC;

// {"subprotocol", "headers", "connect_timeout", "ping_options"}, durations as
// ISO 8601 texts and absent values as null. Reading wants all four keys and
// throws the JSON library's error on a missing key or a wrong type.
void to_json(nlohmann::json &out, const qarn_connect_options &options);
void from_json(const nlohmann::json &in, qarn_connect_options &options);

} // namespace qarn
