#pragma once

// The browsers that watch the live event stream on "/events". A client is judged by time: one that has
// not answered a ping or not taken its frames for a while is dropped and its connection ended.
// Threads: server threads connect, ready, data, remove_client; the application thread broadcasts, sweeps
// and closes all. Locks: one mutex guards the maps, never held while a frame is written or a connection ended.

#include "qarn/webserver/server_connections.h"
#include "util/clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class qarn_event_client_queue;

enum ws_opcode : int {
	WS_TEXT = 1,
	WS_CLOSE = 8,
	WS_PING = 9,
	WS_PONG = 10,
};

// Whether a client that asked with query text receives an event of the named
// type: everything without "include=", else only the names listed after it.
bool event_passes_filter(std::string_view query, std::string_view event_name);

class qarn_event_clients {
public:
	// A connection handle of the server; a client is known by it only.
	using connection = const void *;
	// Writes one frame; false when the client is gone. Called on the
	// clients' queue threads and on the server's thread of the connection.
	using frame_writer = std::function<bool(connection, int opcode, std::string_view payload)>;
	// Ends the connection from a peer at once, however stuck its server thread.
	using connection_ender = std::function<void(const peer_address &)>;

	// Event streams each keep a server thread: more clients are refused so
	// that page requests always find one.
	static constexpr size_t MAX_CLIENTS = 4;
	// RFC 6455 5.5: no control frame is longer.
	static constexpr size_t MAX_CONTROL_BYTES = 125;
	// The browser sends nothing but control frames: a longer frame is refused.
	static constexpr size_t MAX_FRAME_BYTES = 4096;
	// An upgrade answered by then has become a client: one still connecting
	// lost its way and gives its place back at the next sweep.
	static constexpr duration_ns CONNECT_TIMEOUT = 5 * NS_PER_SEC;

	qarn_event_clients(std::string path, frame_writer writer, connection_ender ender);
	~qarn_event_clients();

	const std::string &path() const noexcept { return path_; }

	// The upgrade request: false refuses it (another path, or too many).
	bool connect(connection conn, std::string_view request_path, std::string_view query);
	// The upgrade was answered; false when the sweep gave its place away.
	bool ready(connection conn, peer_address peer);
	// A whole frame the server has judged within bounds; false ends the
	// connection (a close frame, or any frame of a client that was dropped).
	bool data(connection conn, int opcode, std::string_view payload);
	// The connection ended, however it ended; its frames are written no more.
	void remove_client(connection conn);

	bool has_clients();
	// The clients that receive events (not those dropped or closing).
	size_t client_count();
	// Queues text for every client that passes; never waits on a client.
	void broadcast_if(std::string_view text, const std::function<bool(const std::string &query)> &pass);
	void broadcast(std::string_view text);
	// Pings every client and drops, ending its connection, each one that
	// has answered nothing, or left a frame untaken, for longer than timeout;
	// forgets the upgrades older than CONNECT_TIMEOUT.
	void sweep(time_point_ns now, duration_ns timeout);
	// Sends every client a close frame and stops sending it events.
	void close_all();

private:
	struct client {
		std::string query;
		peer_address peer;
		std::unique_ptr<qarn_event_client_queue> queue;
		// The last frame from the browser, or the upgrade (the steady clock).
		time_point_ns heard = 0;
	};

	struct upgrade {
		std::string query;
		// When it was asked for (the steady clock).
		time_point_ns since = 0;
	};

	// Under the mutex: stops sending to a client and keeps it in closing_.
	void drop(std::map<connection, client>::iterator it, std::vector<peer_address> &ended);
	void end_dropped(const std::vector<peer_address> &ended, const char *why);

	const std::string path_;
	const frame_writer writer_;
	const connection_ender ender_;
	std::mutex mutex_;
	std::map<connection, client> clients_;
	std::map<connection, upgrade> connecting_;
	// Closed or dropped, until the server ends their connection: they still
	// hold a server thread, so they count against the cap.
	std::map<connection, client> closing_;
};

} // namespace qarn
