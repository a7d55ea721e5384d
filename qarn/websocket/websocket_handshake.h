#pragma once

// The RFC 6455 opening handshake: the client's key and upgrade request, the
// accept value the server must answer with, and the server's check and reply.
// Threads: plain functions; the random ones on the loop whose TLS context they draw from.

#include "qarn/websocket/websocket_interface.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

class qarn_select;

// Bytes of the loop's CTR-DRBG, the generator its TLS connections draw
// from: keys and masks must not be predictable from earlier ones. False
// when the generator fails.
bool websocket_random_bytes(qarn_select &loop, uint8_t *out, size_t length);

// 16 random bytes in standard Base64: 24 characters; empty when the
// generator fails.
std::string make_websocket_key(qarn_select &loop);

// Base64 of the SHA-1 of the key and the protocol's GUID: 28 characters.
std::string websocket_accept_for(std::string_view key);

// Whether a client's key is what the protocol makes it: 16 bytes in
// standard Base64, 24 characters.
bool is_websocket_key(std::string_view key);

// The server's 101 reply to an upgrade that carried key.
std::string build_upgrade_reply(std::string_view key);

// The GET request of the upgrade, headers in name order: Connection, Host
// (without the port), Sec-WebSocket-Key, Sec-WebSocket-Version 13, Upgrade,
// User-Agent and the extra headers of the options, which never replace one of
// these; a subprotocol replaces an extra header of its name. The query is not
// sent; an empty path asks for "/". Empty when a path, name or value would
// break the request's lines.
std::string build_upgrade_request(const http::url &url, const std::string &user_agent, const std::string &key,
				  const qarn_connect_options &options);

// The request as logged: the value of an "Authorization" header left out.
std::string upgrade_request_for_log(std::string_view request);

} // namespace qarn
