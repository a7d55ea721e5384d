#pragma once

// A request of the embedded server: its worker thread waits while the
// application thread (or a continuation on any thread) answers it. The
// mutex guards the connection; once the worker has returned the connection
// is forgotten, so a late reply writes nothing.

#include "qarn/webserver/address_slots.h"
#include "qarn/webserver/request_context.h"
#include "util/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

struct mg_connection;

namespace qarn {

// Sent with every reply of a handler: no other site may frame the pages.
inline constexpr const char *WEB_REPLY_HEADERS = "X-Content-Type-Options: nosniff\r\n"
						 "X-Frame-Options: DENY\r\n"
						 "Content-Security-Policy: frame-ancestors 'none'\r\n";

class civet_request final : public qarn_request_context {
public:
	explicit civet_request(mg_connection *conn) : conn_(conn) {}

	// Worker side: waits in one-second slices until a reply was sent, no
	// handler matched (mark_unmatched), stopping is raised, or timeout has
	// passed. On a time-out the request is answered 504 here; on stopping
	// 503. Then forgets the connection. True when a handler was called.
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
	void start_sending();
	void wake();

	std::mutex mutex_;
	std::condition_variable signal_;
	mg_connection *conn_;
	std::optional<qarn_address_slots::ticket> slot_;
	std::string allow_;
	bool done_ = false;
	std::atomic<bool> handled_{false};
};

} // namespace qarn
