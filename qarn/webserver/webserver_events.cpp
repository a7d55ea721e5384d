// The "/events" path: the server thread that read the upgrade answers it and
// serves the stream's frames until it ends. The embedded server's own
// websocket takes a frame whole, at the length its header announces, before
// any handler could refuse it.

#include "qarn/webserver/webserver.h"
#include "qarn/websocket/websocket_handshake.h"
#include "qarn/websocket/websocket_server_stream.h"

#include <civetweb.h>
#include <cstring>

namespace qarn {
namespace {

// Whether the request's header names word, case aside, as the server's own
// websocket check reads Connection and Upgrade.
bool header_names(const mg_connection *conn, const char *header, const char *word)
{
	const char *value = mg_get_header(conn, header);
	return value != nullptr && ::strcasestr(value, word) != nullptr;
}

} // namespace

int qarn_webserver::serve_event_stream(mg_connection *conn)
{
	// Anything else on the path is not found, as before the stream was served here.
	if (!header_names(conn, "Connection", "upgrade") || !header_names(conn, "Upgrade", "websocket"))
		return 0;
	// The connection's bytes after the upgrade are frames, never another request.
	mg_disable_connection_keep_alive(conn);
	const char *key = mg_get_header(conn, "Sec-WebSocket-Key");
	const char *version = mg_get_header(conn, "Sec-WebSocket-Version");
	if (key == nullptr || !is_websocket_key(key) || version == nullptr || std::strcmp(version, "13") != 0) {
		(void)civet_request(conn).refuse(400, json_error_text("not a websocket upgrade of RFC 6455"));
		return 400;
	}
	const mg_request_info *info = mg_get_request_info(conn);
	const peer_address peer{info->remote_addr, info->remote_port};
	// The server closes this connection only once this thread has returned:
	// its socket is the stream's to borrow until then.
	const int fd = connections_->socket_of(peer);
	qarn_websocket_server_stream stream(fd, EVENT_STREAM_TIMEOUT, qarn_event_clients::MAX_FRAME_BYTES, stopping_);
	const char *query = info->query_string != nullptr ? info->query_string : "";
	if (fd < 0 || !stream.is_open() || !event_clients_.connect(&stream, event_clients_.path(), query)) {
		(void)civet_request(conn).refuse(503, json_error_text("no event stream can be opened now"));
		return 503;
	}
	const std::string reply = build_upgrade_reply(key);
	if (mg_write(conn, reply.data(), reply.size()) == static_cast<int>(reply.size()) &&
	    event_clients_.ready(&stream, peer))
		stream.run([this, &stream](int opcode, std::string_view payload) {
			return event_clients_.data(&stream, opcode, payload);
		});
	event_clients_.remove_client(&stream);
	return 101;
}

} // namespace qarn
