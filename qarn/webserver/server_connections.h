#pragma once

// The embedded server's connections as its callbacks report them, counting
// those whose request header it has not read yet: each holds a server
// thread. The server tells neither a connection's socket nor its address
// before the header and offers no way to end one, so the kernel's list of
// this process's sockets is read only to end one: when the unread headers
// pass a share, or for end().
// Threads: any server thread and the application thread; one mutex guards
// the map and is held for a whole call. The server closes a connection on
// its own thread at any time, so a socket found is asked again as it is shut.

#include <cstddef>
#include <cstdint>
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
	// How many unread headers may wait at once.
	struct shares {
		size_t per_address;
		size_t in_all;
	};

	// The connections accepted on port.
	qarn_server_connections(int port, shares limit) : port_(port), limit_(limit) {}

	// The port the server got, once it has bound it.
	void set_port(int port);
	// The server took the connection conn names until it is closed. When
	// the unread headers pass a share, ends those the server waits on,
	// their client silent longest first: an address's beyond its share, and
	// any beyond the share of all. How many it ended.
	size_t opened(const void *conn);
	// The server has read the header of conn, from peer: a request or an
	// event stream now, bounded by their own slots.
	void header_read(const void *conn, const peer_address &peer);
	void closed(const void *conn);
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
		// All its client sent was read: the server waits on the client (a
		// connection still queued for a thread has its bytes waiting).
		bool stalled;
		// Since the kernel last received data on it (for a header never
		// begun, since it was accepted).
		uint32_t silent_ms;
	};

	size_t shed();
	std::vector<unread_socket> list_unread() const;
	bool shut(int fd, const peer_key &peer) const;

	int port_;
	const shares limit_;
	std::mutex mutex_;
	// Every connection the server took, with its far end once its header
	// was read.
	std::map<const void *, std::optional<peer_key>> open_;
	size_t unread_ = 0;
	// The far ends of connections shut and not yet closed by the server.
	std::set<peer_key> ended_;
};

} // namespace qarn
