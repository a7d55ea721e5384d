#pragma once

// Ends stalled request headers past the shares on a thread of its own, so
// that a server thread taking a connection lists no sockets and waits for
// nothing: poked as a connection passes a share, it sheds at once, at most
// once per LIST_INTERVAL however fast connections come, and again when the
// headers too young to end have waited long enough. A listing that ended
// nothing doubles the pause before the next, up to MAX_LIST_INTERVAL. It also ends the
// connection of a reply's write that outlasts its deadline, so the write
// fails and its server thread comes free.
// Threads: poke() and watch_write() from any thread; the shedding thread's
// state is guarded by one mutex, never held while it sheds or ends a
// connection. Made and ended with the server.

#include "qarn/webserver/server_connections.h"
#include "util/clock_advance.h"
#include "util/qarn_thread.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qarn {

class qarn_connection_shedder final : private clock_move_listener {
public:
	static constexpr duration_ns LIST_INTERVAL = 100 * NS_PER_MS;
	static constexpr duration_ns MAX_LIST_INTERVAL = 4 * LIST_INTERVAL;

	// A write watched until this goes: past its deadline the connection of
	// the write is ended.
	class write_watch {
	public:
		write_watch(qarn_connection_shedder &shedder, uint64_t id) : shedder_(shedder), id_(id) {}
		~write_watch() { shedder_.forget_write(id_); }
		write_watch(const write_watch &) = delete;
		write_watch &operator=(const write_watch &) = delete;

	private:
		qarn_connection_shedder &shedder_;
		const uint64_t id_;
	};

	explicit qarn_connection_shedder(qarn_server_connections &connections);
	~qarn_connection_shedder();
	qarn_connection_shedder(const qarn_connection_shedder &) = delete;
	qarn_connection_shedder &operator=(const qarn_connection_shedder &) = delete;

	void poke();
	// deadline on steady_now().
	[[nodiscard]] write_watch watch_write(const peer_address &peer, time_point_ns deadline);

private:
	struct watched_write {
		uint64_t id;
		peer_address peer;
		time_point_ns deadline;
	};

	void run();
	// Until poked, stopping, again_at_ or a write's deadline has come:
	// whether to shed now.
	bool wait_for_work(std::unique_lock<std::mutex> &lock);
	bool write_overdue(time_point_ns now) const;
	// Those overdue, no longer watched.
	std::vector<peer_address> take_overdue_writes(time_point_ns now);
	void forget_write(uint64_t id);
	// Held clocks move on a test's call: a deadline may have come.
	void on_clocks_moved() override;

	qarn_server_connections &connections_;
	std::mutex mutex_;
	std::condition_variable wake_;
	bool poked_ = false;
	bool stopping_ = false;
	time_point_ns again_at_ = 0;
	duration_ns interval_ = LIST_INTERVAL;
	std::vector<watched_write> writes_;
	uint64_t next_write_ = 0;
	qarn_thread thread_;
};

} // namespace qarn
