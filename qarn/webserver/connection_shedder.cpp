/*
 * Runs one thread that sleeps until it is poked, a listing falls due or a watched write passes its
 * deadline. Callers change the shared state under the mutex and signal wake_; run() collects what
 * is due under the lock, then releases it before calling into connections_. After each shed it
 * pauses, so that listings stay apart.
 */
#include "qarn/webserver/connection_shedder.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/thread_role.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qarn {

// thread_ is declared last, so the state that run() uses is constructed before the thread can
// start.
qarn_connection_shedder::qarn_connection_shedder(qarn_server_connections &connections)
	: connections_(connections), thread_("webserver_shed", [this] { run(); })
{
	add_clock_move_listener(this);
}

qarn_connection_shedder::~qarn_connection_shedder()
{
	QARN_ASSERT_CONTRACT(std::this_thread::get_id() != thread_.get_id(), "the shedding thread ending itself");
	// Unregistered first, so that no clock notice reaches the shedder while it is being torn down.
	remove_clock_move_listener(this);
	{
		std::lock_guard lock(mutex_);
		QARN_ASSERT_CONTRACT(writes_.empty(), "a write watched past its server");
		stopping_ = true;
	}
	wake_.notify_one();
	thread_.join();
}

void qarn_connection_shedder::poke()
{
	{
		std::lock_guard lock(mutex_);
		poked_ = true;
	}
	wake_.notify_one();
}

qarn_connection_shedder::write_watch qarn_connection_shedder::watch_write(const peer_address &peer,
									  time_point_ns deadline)
{
	uint64_t id = 0;
	{
		std::lock_guard lock(mutex_);
		id = ++next_write_;
		writes_.push_back({id, peer, deadline});
	}
	wake_.notify_one();
	return write_watch(*this, id);
}

void qarn_connection_shedder::forget_write(uint64_t id)
{
	std::lock_guard lock(mutex_);
	// Finds nothing when the shedding thread has already taken the write as overdue. Matching by
	// id leaves another watch on the same peer alone.
	std::erase_if(writes_, [id](const watched_write &w) { return w.id == id; });
}

void qarn_connection_shedder::on_clocks_moved()
{
	// Taken, so that a wait that has just found nothing due cannot miss it.
	{
		std::lock_guard lock(mutex_);
	}
	wake_.notify_one();
}

bool qarn_connection_shedder::write_overdue(time_point_ns now) const
{
	return std::any_of(writes_.begin(), writes_.end(), [now](const watched_write &w) { return w.deadline <= now; });
}

std::vector<peer_address> qarn_connection_shedder::take_overdue_writes(time_point_ns now)
{
	std::vector<peer_address> overdue;
	std::erase_if(writes_, [&](const watched_write &w) {
		if (w.deadline > now)
			return false;
		overdue.push_back(w.peer);
		return true;
	});
	return overdue;
}

void qarn_connection_shedder::run()
{
	std::unique_lock lock(mutex_);
	while (!stopping_) {
		const bool shed_now = wait_for_work(lock);
		if (stopping_)
			break;
		const std::vector<peer_address> overdue = take_overdue_writes(steady_now());
		// Cleared before the lock is released: a poke that arrives during the shed sets it again
		// and leads to another listing.
		if (shed_now)
			poked_ = false;
		lock.unlock();
		// The write on the connection fails at once and says so itself.
		for (const peer_address &peer : overdue)
			(void)connections_.end(peer);
		qarn_server_connections::shed_result shed;
		if (shed_now) {
			shed = connections_.shed(steady_now());
			if (shed.ended > 0)
				QARN_LOG(LOG_WEBSERVER, log_severity::DEBUG)
					.append_cstr("Ended connections whose request header stalled beyond the share: ")
					.append_kv({"count", static_cast<int64_t>(shed.ended)});
		}
		lock.lock();
		if (!shed_now)
			continue;
		again_at_ = shed.again_at;
		// Listings that end nothing are followed by pauses of up to 200 ms, then 400 ms from there
		// on; one that ends something brings it back to 100 ms.
		interval_ = shed.ended > 0 ? LIST_INTERVAL : std::min(2 * interval_, MAX_LIST_INTERVAL);
		// A header that comes of age is no reason to wait longer.
		duration_ns pause = interval_;
		const time_point_ns listed_at = steady_now();
		if (again_at_ > listed_at)
			pause = std::min(pause, std::max(LIST_INTERVAL, again_at_ - listed_at));
		// poked_ is left out of the condition on purpose: a poke during the pause stays recorded
		// and is served after it, while an overdue write ends the pause early.
		wake_.wait_for(lock, std::chrono::nanoseconds(pause),
			       [this] { return stopping_ || write_overdue(steady_now()); });
	}
}

// A held clock may never reach again_at_: each wait is bounded, and the
// next poke sheds all the same.
bool qarn_connection_shedder::wait_for_work(std::unique_lock<std::mutex> &lock)
{
	const auto due = [this] { return stopping_ || poked_ || write_overdue(steady_now()); };
	if (!due()) {
		time_point_ns until = again_at_;
		// Looks for the earliest of again_at_ and the write deadlines; 0 stands for no time set.
		for (const watched_write &w : writes_)
			until = until == 0 ? w.deadline : std::min(until, w.deadline);
		const duration_ns left = until == 0 ? qarn_server_connections::SILENCE : until - steady_now();
		if (left > 0)
			wake_.wait_for(lock, std::chrono::nanoseconds(std::min(left, qarn_server_connections::SILENCE)),
				       due);
	}
	// False after a plain time-out or when only a write is overdue; run() then ends the overdue
	// writes and waits again without listing.
	return !stopping_ && (poked_ || (again_at_ != 0 && steady_now() >= again_at_));
}

} // namespace qarn
