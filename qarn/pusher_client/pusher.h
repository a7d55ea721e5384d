#pragma once

// The push protocol over the client's request queue: every message the
// service sends (Welcome, Heartbeat, Message, Ack, Error), publication on a
// channel after authorizing it, and the one re-authorization of a request
// refused with "AuthorizationError". No state of its own: what it changes
// lives in the client. Threads: application loop only.

#include "qarn/pusher_client/push_request.h"

#include <string>
#include <string_view>

struct json_object;

namespace qarn {

class qarn_pusher_client;

// The longest session id taken from a Welcome.
constexpr size_t MAX_SESSION_ID_LENGTH = 256;

// A session id goes into the upgrade's request line: only letters, digits
// and "-._~:" make one, at most MAX_SESSION_ID_LENGTH of them.
bool is_valid_session_id(std::string_view id) noexcept;

// One received message (borrowed). A failure takes the connection down.
[[nodiscard]] ret_t ws_message_received(qarn_pusher_client &client, json_object *message);
[[nodiscard]] ret_t handle_ack(qarn_pusher_client &client, json_object *message);
[[nodiscard]] ret_t handle_error(qarn_pusher_client &client, json_object *message);

// Publishes document (may be null) on uri: an "Authorize" with "Write"
// first, the "Message" once that is acknowledged. Takes the document
// once an access token is held (released here when the authorization
// cannot be queued). done, if any, runs with the Message's answer, or with
// the Authorize's when that was refused; it goes with the requests, so
// what it holds is released however they end.
[[nodiscard]] ret_t ws_push_message(qarn_pusher_client &client, const std::string &uri, json_ptr &document,
				    push_completion done = {});

// The completion that sends message with inner once its authorization is acknowledged.
push_completion make_authorize_completion(json_ptr message, push_completion inner);

// {"Type": "Authorize", ["Write": true,] "URI", "Token"}.
json_ptr make_authorize(const std::string &uri, const std::string &token, bool write);

} // namespace qarn
