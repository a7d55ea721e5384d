#pragma once

// The server's half of an RFC 6455 connection on a socket another owner
// accepted, answered the upgrade on and closes afterwards: frames by wslay,
// each judged by its header before its payload is taken, so that a length a
// peer announces costs no memory.
// Threads: run on one thread at a time (asserted); write on any thread.
// Locks: one mutex serialises whole frames out, never taken by the reads.

#include "util/clock.h"

#include <wslay/wslay.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace qarn {

class qarn_websocket_server_stream {
public:
	// A whole frame of the peer; false ends the stream.
	using frame_handler = std::function<bool(int opcode, std::string_view payload)>;

	// fd stays the owner's; it must stay open until the stream is gone. A
	// write waits at most write_timeout for the peer to take its bytes; a
	// data frame announced longer than max_frame_bytes is refused (1009).
	// Waits give up once stopping is raised.
	qarn_websocket_server_stream(int fd, duration_ns write_timeout, size_t max_frame_bytes,
				     const std::atomic<bool> &stopping);
	~qarn_websocket_server_stream();

	qarn_websocket_server_stream(const qarn_websocket_server_stream &) = delete;
	qarn_websocket_server_stream &operator=(const qarn_websocket_server_stream &) = delete;

	// False when wslay had no memory for its framing.
	bool is_open() const noexcept { return reader_ && writer_; }

	// Writes one whole unmasked frame; false once the stream is broken or
	// closed (a close frame went out), writing nothing.
	bool write(int opcode, std::string_view payload);
	// Reads frames until the peer's close (answered), a frame against the
	// rules (answered with a close of its code), the socket's end, stopping,
	// or a handler that returns false.
	void run(const frame_handler &handler);

private:
	using clock = std::chrono::steady_clock;
	struct frame_context_deleter {
		void operator()(wslay_frame_context *ctx) const noexcept { wslay_frame_context_free(ctx); }
	};
	using frame_context_ptr = std::unique_ptr<wslay_frame_context, frame_context_deleter>;

	// The close code a frame's header earns, 0 when it may be read.
	uint16_t judge(const wslay_frame_iocb &head) const;
	void refuse(uint16_t code);
	// Whether the socket is ready for events before deadline (none: no
	// limit) and before stopping.
	bool wait_for(short events, std::optional<clock::time_point> deadline) const;
	ssize_t receive(uint8_t *buffer, size_t length);
	ssize_t send(const uint8_t *data, size_t length, int flags);
	static ssize_t receive_callback(uint8_t *buffer, size_t length, int flags, void *user);
	static ssize_t send_callback(const uint8_t *data, size_t length, int flags, void *user);

	const int fd_;
	const std::chrono::nanoseconds write_timeout_;
	const size_t max_frame_bytes_;
	const std::atomic<bool> &stopping_;
	std::atomic<bool> running_{false};
	// run's alone.
	frame_context_ptr reader_;
	bool read_ended_ = false;
	// Guarded by write_mutex_.
	std::mutex write_mutex_;
	frame_context_ptr writer_;
	clock::time_point write_deadline_;
	bool write_ended_ = false;
};

} // namespace qarn
