#pragma once

// A reply of the embedded server as a handler builds it: the head, then a
// body or the bytes of a file opened for it. Built on any thread, handed to
// the request's server thread, which alone writes it, so a client's pace
// never reaches the thread that built it.

#include "util/clock.h"
#include "util/ret_value.h"
#include "util/unique_fd.h"

#include <cstdint>
#include <string>
#include <string_view>

struct mg_connection;

namespace qarn {

// Sent with every reply of a handler: no other site may frame the pages.
inline constexpr const char *WEB_REPLY_HEADERS = "X-Content-Type-Options: nosniff\r\n"
						 "X-Frame-Options: DENY\r\n"
						 "Content-Security-Policy: frame-ancestors 'none'\r\n";

class web_reply {
public:
	// extra_head: whole header lines, each ending in "\r\n". A HEAD's
	// reply says the body's length and leaves the body out.
	static web_reply buffer(int status, std::string_view body, std::string_view content_type,
				std::string_view extra_head, bool head_only);
	// The file at path, typed by its name; 404 when it cannot be opened as
	// a file. Opened now: what the handler chose is what goes out.
	static web_reply file(const std::string &path, bool head_only);

	// A whole write may take WRITE_FLOOR and its bytes at WRITE_RATE, which
	// a download over a poor link keeps to: a client reading slower holds
	// its server thread no longer (the server's time-out restarts with
	// every piece the client takes).
	static constexpr duration_ns WRITE_FLOOR = 30 * NS_PER_SEC;
	// Bytes a second: 64 kbit/s.
	static constexpr uint64_t WRITE_RATE = 8 * 1024;
	static duration_ns write_allowance(uint64_t bytes);
	// The head's and the body's bytes.
	uint64_t size() const { return head_.size() + body_.size() + file_size_; }

	// Server thread: writes it all, a piece at a time; FAIL_BROKEN_PIPE
	// when the client took less (it left, stalled past the server's
	// time-out, or the server stopped), FAIL_TIMEOUT when it was not done
	// by deadline (steady_now(); its connection was ended for it),
	// FAIL_READ_FILE when the file ended early. uri names the request in
	// the result.
	[[nodiscard]] ret_t write_to(mg_connection *conn, const std::string &uri, time_point_ns deadline) const;

private:
	// Each piece is one write to the client.
	static constexpr size_t CHUNK = 32 * 1024;

	// The body's or the file's bytes from sent on, into chunk for a file.
	ret_t next_piece(const std::string &uri, uint64_t sent, char (&chunk)[CHUNK], std::string_view &piece) const;

	std::string head_;
	std::string body_;
	unique_fd file_;
	uint64_t file_size_ = 0;
};

} // namespace qarn
