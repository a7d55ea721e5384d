// The "/events" path: the server thread that read the upgrade answers it and
// serves the stream's frames until it ends. The embedded server's own
// websocket takes a frame whole, at the length its header announces, before
// any handler could refuse it.

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/webserver/socket_taken.h"
#include "qarn/webserver/webserver.h"
#include "qarn/websocket/websocket_handshake.h"
#include "qarn/websocket/websocket_server_stream.h"
#include "util/rate_limiter.h"

#include <civetweb.h>
#include <cstring>
#include <optional>

namespace qarn {
namespace {

// Whether the request's header names word, case aside, as the server's own
// websocket check reads Connection and Upgrade.
bool header_names(const mg_connection *conn, const char *header, const char *word)
{
	const char *value = mg_get_header(conn, header);
	return value != nullptr && ::strcasestr(value, word) != nullptr;
}

// How long the request's header was. The server parses it in place: the
// request line and the fields lie in its buffer in order, the last field's
// value ended by the blank line's four bytes (two for a header of bare line
// feeds, which this takes as two longer).
std::optional<size_t> header_length(const mg_request_info &info)
{
	if (info.request_method == nullptr || info.num_headers <= 0 || info.num_headers > MG_MAX_HEADERS)
		return std::nullopt;
	const mg_header &last = info.http_headers[info.num_headers - 1];
	if (last.value == nullptr || last.value < info.request_method)
		return std::nullopt;
	return static_cast<size_t>(last.value - info.request_method) + std::strlen(last.value) + 4;
}

// Whether the server read bytes behind the upgrade's header: frames the
// client sent before the answer (RFC 6455 4.1 has it wait), which the
// server keeps and the stream, reading the socket, would never see.
bool read_ahead_of_stream(int fd, const mg_request_info &info)
{
	const std::optional<uint64_t> taken = bytes_taken_from(fd);
	const std::optional<size_t> header = header_length(info);
	if (!taken || !header || *taken <= *header)
		return false;
	static rate_limiter log_limit{NS_PER_MINUTE};
	if (log_limit.try_acquire())
		QARN_LOG(LOG_WEBSERVER, log_severity::WARN)
			.append_cstr("Refused an event stream whose client sent frames before the upgrade was answered: ")
			.append_string(info.remote_addr)
			.append_kv({"bytes", static_cast<int64_t>(*taken - *header)});
	return true;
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
		(void)civet_request(conn, *shedder_).refuse(400, json_error_text("not a websocket upgrade of RFC 6455"));
		return 400;
	}
	const mg_request_info *info = mg_get_request_info(conn);
	const peer_address peer{info->remote_addr, info->remote_port};
	// The server closes this connection only once this thread has returned:
	// its socket is the stream's to borrow until then.
	const int fd = connections_->socket_of(peer);
	if (fd >= 0 && read_ahead_of_stream(fd, *info)) {
		(void)civet_request(conn, *shedder_).refuse(400, json_error_text("frames came before the upgrade was answered"));
		return 400;
	}
	qarn_websocket_server_stream stream(fd, EVENT_STREAM_TIMEOUT, qarn_event_clients::MAX_FRAME_BYTES, stopping_);
	const char *query = info->query_string != nullptr ? info->query_string : "";
	if (fd < 0 || !stream.is_open() || !event_clients_.connect(&stream, event_clients_.path(), query)) {
		(void)civet_request(conn, *shedder_).refuse(503, json_error_text("no event stream can be opened now"));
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
