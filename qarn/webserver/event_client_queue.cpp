/*
 * Passes frames from any thread to one writer thread through a bounded deque. push() and close()
 * add frames under the mutex and wake run(), which takes them in order and writes each with the
 * mutex released. A failed write or a written close frame sets ended_, after which push() refuses
 * everything and only the destructor's join remains.
 */
#include "qarn/webserver/event_client_queue.h"

#include "qarn/webserver/event_clients.h"
#include "util/thread_name.h"

namespace qarn {

// thread_ is the last member declared, so the mutex, the deque and the flags exist before run()
// touches them.
qarn_event_client_queue::qarn_event_client_queue(frame_writer writer)
	: writer_(std::move(writer)), thread_([this] { run(); })
{
}

qarn_event_client_queue::~qarn_event_client_queue()
{
	{
		std::lock_guard lock(mutex_);
		ended_ = true;
		frames_.clear();
	}
	wake_.notify_one();
	thread_.join();
}

bool qarn_event_client_queue::push(int opcode, std::string payload)
{
	{
		std::lock_guard lock(mutex_);
		if (closing_ || ended_ || frames_.size() >= MAX_FRAMES || bytes_ + payload.size() > MAX_BYTES)
			return false;
		bytes_ += payload.size();
		frames_.push_back({opcode, std::move(payload), steady_now()});
	}
	wake_.notify_one();
	return true;
}

void qarn_event_client_queue::close()
{
	{
		std::lock_guard lock(mutex_);
		if (closing_ || ended_)
			return;
		closing_ = true;
		frames_.clear();
		bytes_ = 0;
		frames_.push_back({WS_CLOSE, {}, steady_now()});
	}
	wake_.notify_one();
}

time_point_ns qarn_event_client_queue::waiting_since()
{
	std::lock_guard lock(mutex_);
	// Frames leave in order, so the one being written is older than all those still queued.
	if (writing_since_ != 0)
		return writing_since_;
	return frames_.empty() ? 0 : frames_.front().queued;
}

void qarn_event_client_queue::run()
{
	set_thread_name("event_writer");
	std::unique_lock lock(mutex_);
	for (;;) {
		wake_.wait(lock, [this] { return ended_ || !frames_.empty(); });
		// Tested before the deque, so destruction writes nothing more.
		if (ended_)
			break;
		frame next = std::move(frames_.front());
		frames_.pop_front();
		bytes_ -= next.payload.size();
		writing_since_ = next.queued;
		lock.unlock();
		// The write may wait on the browser as long as the server's write
		// time-out allows: nobody waits on this thread but the queue's owner.
		const bool written = writer_(next.opcode, next.payload);
		lock.lock();
		writing_since_ = 0;
		if (!written || next.opcode == WS_CLOSE) {
			ended_ = true;
			frames_.clear();
			bytes_ = 0;
		}
	}
	lock.unlock();
	thread_exit_hook(true);
}

} // namespace qarn
