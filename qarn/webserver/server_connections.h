#pragma once

// The server's open connections as the kernel lists this process's sockets:
// the embedded server tells neither a connection's socket nor its address
// before it has read the request's header, and offers no way to end one.
// Threads: any server thread and the application thread. The server closes
// a connection on its own thread at any time (its context lock does not
// stop it), so a socket found is asked again as it is shut; one mutex
// guards the order of arrival and is held for a whole call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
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
	// The connections accepted on port; per_address of them may be open
	// from one address at once.
	qarn_server_connections(int port, size_t per_address) : port_(port), per_address_(per_address) {}

	// Ends, newest first, the connections of every address beyond its share
	// of those whose header the server has not read yet: such a connection
	// holds a server thread, and the requests it becomes are bounded by the
	// server's own slots. How many it ended.
	size_t refuse_excess();
	// The server has read the header of the connection from peer: it is a
	// request now, or ends as one (the server closes it after its reply).
	void header_read(const peer_address &peer);
	// Ends the connection from peer at once; false when none is open.
	bool end(const peer_address &peer);

private:
	struct open_socket {
		int fd;
		peer_address peer;
	};
	using peer_key = std::pair<std::string, int>;
	struct arrival {
		uint64_t order;
		bool ended = false;
		bool header_read = false;
	};

	// The sockets accepted on port that still have their far end.
	std::vector<open_socket> list() const;
	void shut(const open_socket &socket) const;

	const int port_;
	const size_t per_address_;
	std::mutex mutex_;
	// Every open connection seen, by its far end: when it was first seen,
	// whether it was ended already (it stays listed until the server closes
	// it) and whether its header was read (a browser's next connection may
	// come while the server still closes the last one).
	std::map<peer_key, arrival> seen_;
	uint64_t next_order_ = 0;
};

} // namespace qarn
