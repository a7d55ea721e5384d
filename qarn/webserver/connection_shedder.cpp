#include "qarn/webserver/connection_shedder.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/thread_role.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qarn {

qarn_connection_shedder::qarn_connection_shedder(qarn_server_connections &connections)
	: connections_(connections), thread_("webserver_shed", [this] { run(); })
{
}

qarn_connection_shedder::~qarn_connection_shedder()
{
	QARN_ASSERT_CONTRACT(std::this_thread::get_id() != thread_.get_id(), "the shedding thread ending itself");
	{
		std::lock_guard lock(mutex_);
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

void qarn_connection_shedder::run()
{
	std::unique_lock lock(mutex_);
	while (!stopping_) {
		if (!wait_for_work(lock))
			continue;
		poked_ = false;
		lock.unlock();
		const qarn_server_connections::shed_result shed = connections_.shed(steady_now());
		if (shed.ended > 0)
			QARN_LOG(LOG_WEBSERVER, log_severity::DEBUG)
				.append_cstr("Ended connections whose request header stalled beyond the share: ")
				.append_kv({"count", static_cast<int64_t>(shed.ended)});
		lock.lock();
		again_at_ = shed.again_at;
		wake_.wait_for(lock, std::chrono::nanoseconds(LIST_INTERVAL), [this] { return stopping_; });
	}
}

// A held clock may never reach again_at_: each wait is bounded, and the
// next poke sheds all the same.
bool qarn_connection_shedder::wait_for_work(std::unique_lock<std::mutex> &lock)
{
	if (poked_)
		return true;
	const duration_ns left = again_at_ == 0 ? qarn_server_connections::SILENCE : again_at_ - steady_now();
	if (left > 0)
		wake_.wait_for(lock, std::chrono::nanoseconds(std::min(left, qarn_server_connections::SILENCE)),
			       [this] { return stopping_ || poked_; });
	return !stopping_ && (poked_ || (again_at_ != 0 && steady_now() >= again_at_));
}

} // namespace qarn
