#pragma once

// Ends stalled request headers past the shares on a thread of its own, so
// that a server thread taking a connection lists no sockets and waits for
// nothing: poked as a connection passes a share, it sheds at once, at most
// once per LIST_INTERVAL however fast connections come, and again when the
// headers too young to end have waited long enough.
// Threads: poke() from any thread; the shedding thread's state is guarded
// by one mutex, never held while it sheds. Made and ended with the server.

#include "qarn/webserver/server_connections.h"
#include "util/qarn_thread.h"

#include <condition_variable>
#include <mutex>

namespace qarn {

class qarn_connection_shedder {
public:
	static constexpr duration_ns LIST_INTERVAL = 100 * NS_PER_MS;

	explicit qarn_connection_shedder(qarn_server_connections &connections);
	~qarn_connection_shedder();
	qarn_connection_shedder(const qarn_connection_shedder &) = delete;
	qarn_connection_shedder &operator=(const qarn_connection_shedder &) = delete;

	void poke();

private:
	void run();
	// Until poked, stopping, or again_at_ has come: whether to shed now.
	bool wait_for_work(std::unique_lock<std::mutex> &lock);

	qarn_server_connections &connections_;
	std::mutex mutex_;
	std::condition_variable wake_;
	bool poked_ = false;
	bool stopping_ = false;
	time_point_ns again_at_ = 0;
	qarn_thread thread_;
};

} // namespace qarn
