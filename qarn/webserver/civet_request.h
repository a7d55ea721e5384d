#pragma once

// A request of the embedded server: the application thread (or a
// continuation on any thread) only builds its reply; the request's own
// worker thread waits for it and writes it, so no client's pace reaches the
// loop. The mutex guards the reply handed over; the connection and the
// slot are the worker's alone.

#include "qarn/webserver/address_slots.h"
#include "qarn/webserver/connection_shedder.h"
#include "qarn/webserver/request_context.h"
#include "qarn/webserver/web_reply.h"
#include "util/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

struct mg_connection;

namespace qarn {

class civet_request final : public qarn_request_context {
public:
	// On the worker thread: a reply built on it (a refusal of the server's
	// own) is written at once, one built elsewhere handed over.
	// shedder ends a write that outlasts its deadline.
	civet_request(mg_connection *conn, qarn_connection_shedder &shedder)
		: conn_(conn), shedder_(shedder), worker_(std::this_thread::get_id())
	{
	}

	// Worker side: waits in one-second slices until a reply was built, no
	// handler matched (mark_unmatched), stopping is raised, or timeout has
	// passed; on a time-out the reply is 504, on stopping 503. Then writes
	// it. True when a handler was called.
	bool wait_and_detach(const std::atomic<bool> &stopping, duration_ns timeout);
	// Worker side, before the request is posted: its address's slot, let go
	// when the reply's write has returned (or the worker returns); while the
	// reply goes out, the browser's next request waits for it.
	void hold(qarn_address_slots::ticket slot) { slot_.emplace(std::move(slot)); }

	// Dispatch side, on the application thread.
	void mark_handled() { handled_.store(true); }
	void mark_unmatched();

	std::string method;
	// A POST that carried the page's token.
	bool token_ok = false;
	// HEAD: the reply's header alone.
	bool head_only = false;

	// The server replies itself (access refusals, method refusals).
	ret_t refuse(int status, std::string_view body) { return buffer_reply(status, body, "application/json"); }
	// A 405 with the Allow header RFC 9110 asks of it: the methods the path
	// takes, such as "POST".
	ret_t refuse_method(std::string_view allowed, std::string_view body);

private:
	ret_t send_buffer(int status, std::string_view body, std::string_view content_type) override;
	ret_t send_file(const std::string &path) override;
	// Any thread: the reply built goes to the worker.
	void hand_over(web_reply reply);
	// Worker side: the slot is let go once the write has returned.
	void write(const web_reply &reply);

	std::mutex mutex_;
	std::condition_variable signal_;
	mg_connection *const conn_;
	qarn_connection_shedder &shedder_;
	const std::thread::id worker_;
	std::optional<qarn_address_slots::ticket> slot_;
	std::string allow_;
	std::optional<web_reply> reply_;
	bool done_ = false;
	std::atomic<bool> handled_{false};
};

} // namespace qarn
