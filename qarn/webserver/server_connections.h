#pragma once

// The embedded server's connections as its callbacks report them, counting
// those whose request header it has not read yet: each holds a server
// thread, or a place in its queue. The server tells neither a connection's
// socket nor its address before the header and offers no way to end one, so
// the kernel's list of this process's sockets is read to end one: by shed()
// while the unread headers are past a share, and by end().
// Threads: any server thread, the shedding thread and the application
// thread; one mutex guards the maps and is held for a whole call. The server
// closes a connection on its own thread at any time, so a socket found is
// asked again as it is shut.

#include "util/clock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qarn {

// A connection's far end as the server reports it ("127.0.0.1", 40312).
struct peer_address {
	std::string address;
	int port = 0;
};

class qarn_server_connections {
public:
	// How many unread headers may wait at once, whether a server thread
	// holds them or they wait in its queue.
	struct shares {
		size_t per_address;
		size_t in_all;
		// The server's threads: with all of them taken, connections wait in
		// its queue, which its callbacks never tell.
		size_t threads = SIZE_MAX;
	};
	// The grace of a header still unread: younger, it may be a request on
	// its way; older, the server waits on a client. It runs from the
	// connect, however long the kernel held the connection back. An
	// address's only unread connection keeps the longer one, as a phone on
	// a poor link or a browser's preconnected socket sends late; the
	// connections of an address holding several, as a flood's do, keep
	// SILENCE, the kernel's hold of a silent connection, and so do all
	// when more lone ones than the share of all are past it.
	static constexpr duration_ns SILENCE = NS_PER_SEC;
	static constexpr duration_ns LONE_GRACE = 4 * NS_PER_SEC;
	// An address still holds a connection it was ended for this long: a
	// flood opens it again at once, and the kernel holds the new one.
	static constexpr duration_ns ENDS_HELD = 3 * SILENCE;
	// Past the share of all, the stalled headers that sent bytes of an
	// address ended at an earlier listing go over at least this many
	// listings, a few each: ended all at once, a flood's replacements would
	// hold every thread for a grace together.
	static constexpr size_t SPREAD_LISTINGS = 10;

	struct shed_result {
		size_t ended = 0;
		// When headers that are still too young to end would be old enough,
		// while the shares are still passed; 0 when nothing waits for it.
		time_point_ns again_at = 0;
	};

	// The connections accepted on port.
	qarn_server_connections(int port, shares limit) : port_(port), limit_(limit) {}

	// The port the server got, once it has bound it.
	void set_port(int port);
	// Has the kernel hold each new connection of the port back until its
	// client sends a byte or SILENCE has passed: a connection that sends
	// nothing spends that part of its grace costing no server thread, no
	// place in its queue and no descriptor. False where the kernel does not
	// (the server's sockets are left as they are).
	bool hold_back_silent_connections();
	// The server took the connection conn names until it is closed; true
	// when the unread headers now pass a share, and shed() is due.
	bool opened(const void *conn);
	// The server has read the header of conn, from peer: a request or an
	// event stream now, bounded by their own slots.
	void header_read(const void *conn, const peer_address &peer);
	void closed(const void *conn);
	// Lists the port's sockets and ends those the server waits on, found
	// stalled at two listings in a row or silent since their connect: an
	// address's beyond its share at once, oldest first; beyond the share of
	// all, those past their grace, the oldest of the address holding the
	// most first (its young ones and those just ended counted), and of the
	// next address when that one has none past its grace. While a share is
	// still passed, again_at is never 0.
	shed_result shed(time_point_ns now);
	// Ends the connection from peer at once; false when none is open.
	bool end(const peer_address &peer);
	// The socket of the connection from peer, -1 when none is open.
	int socket_of(const peer_address &peer);

private:
	using peer_key = std::pair<std::string, int>;
	// A socket of the port whose header the server has not read.
	struct unread_socket {
		int fd;
		peer_key peer;
		// The server waits on its client: all it sent was read, or, while
		// every server thread is taken, what waits for one holds no whole
		// header.
		bool stalled;
		// So at the listing before too, and not only between the server's
		// read of a whole header and its callback.
		bool stalled_before;
		// Its client has sent nothing at all: no server thread can be
		// between the read of its header and the callback.
		bool silent;
		// When its client connected, as far as the listings tell.
		time_point_ns came_in;
	};
	struct listed {
		time_point_ns came_in;
		bool stalled;
		bool silent;
		// The bytes waiting at its last look for a header's end, and
		// whether they held one: the same bytes are not looked at again.
		size_t looked_at;
		bool whole;
	};
	using address_counts = std::map<std::string, size_t>;

	std::vector<unread_socket> list_unread(time_point_ns now);
	// What one socket's listing finds; last is what the listing before
	// found, or, first found now, a fresh one's defaults.
	unread_socket look_at(int fd, peer_key peer, listed &last, bool first, bool queueing, time_point_ns now);
	// The unread headers the server's threads hold or its queue keeps, less
	// those ended and on their way out.
	size_t held_now(const std::vector<unread_socket> &unread, address_counts &of_address);
	// lone_graced: an address's only connection keeps LONE_GRACE.
	static duration_ns grace_of(size_t holding, bool lone_graced);
	static bool may_go(const unread_socket &s, duration_ns grace, time_point_ns now, time_point_ns &again_at);
	// Shuts s; true when it was shut, counted as ended at now.
	bool end_socket(const unread_socket &s, address_counts &of_address, size_t &held, time_point_ns now);
	// stalled: oldest first, each ended taken from it.
	size_t end_beyond_address_shares(std::vector<unread_socket> &stalled, address_counts &of_address, size_t &held,
					 time_point_ns now, time_point_ns &again_at);
	size_t end_beyond_share_of_all(const std::vector<unread_socket> &stalled, address_counts &of_address,
				       size_t &held, time_point_ns now, time_point_ns &again_at);
	bool shut(int fd, const peer_key &peer) const;

	int port_;
	const shares limit_;
	bool holding_back_ = false;
	std::mutex mutex_;
	// Every connection the server took, with its far end once its header
	// was read.
	std::map<const void *, std::optional<peer_key>> open_;
	size_t unread_ = 0;
	// The far ends of connections shut and not yet closed by the server.
	std::set<peer_key> ended_;
	// What the last listing found of each unread socket, by descriptor and
	// far end.
	std::map<std::pair<int, peer_key>, listed> listed_;
	// The addresses of connections ended within ENDS_HELD, oldest first.
	std::deque<std::pair<time_point_ns, std::string>> ended_lately_;
};

} // namespace qarn
