#pragma once

// One browser's frames on their way out. Any thread queues frames without
// waiting; the queue's own thread alone writes them, so a browser that stops
// reading stalls that thread only. One mutex guards the frames and the flags.

#include "util/clock.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qarn {

class qarn_event_client_queue {
public:
	// Writes one frame; false when the client is gone.
	using frame_writer = std::function<bool(int opcode, std::string_view payload)>;

	// What a reading browser never lets pile up, bursts of events included:
	// more means it stopped reading.
	static constexpr size_t MAX_FRAMES = 1024;
	static constexpr size_t MAX_BYTES = 1024 * 1024;

	explicit qarn_event_client_queue(frame_writer writer);
	// Waits for a write in progress; what is still queued is dropped.
	~qarn_event_client_queue();

	qarn_event_client_queue(const qarn_event_client_queue &) = delete;
	qarn_event_client_queue &operator=(const qarn_event_client_queue &) = delete;

	// False, queueing nothing, when the queue is full, closing or its client gone.
	bool push(int opcode, std::string payload);
	// Drops what is queued and ends with a close frame; never waits.
	void close();
	// When the oldest frame the browser has not taken yet was queued (the
	// steady clock); 0 when it has taken them all.
	time_point_ns waiting_since();

private:
	struct frame {
		int opcode;
		std::string payload;
		time_point_ns queued;
	};

	void run();

	const frame_writer writer_;
	std::mutex mutex_;
	std::condition_variable wake_;
	std::deque<frame> frames_;
	size_t bytes_ = 0;
	// The queue time of the frame being written, 0 between writes.
	time_point_ns writing_since_ = 0;
	bool closing_ = false;
	bool ended_ = false;
	std::thread thread_;
};

} // namespace qarn
