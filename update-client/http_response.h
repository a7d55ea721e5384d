// One HTTPS GET whose answer is read as it arrives: status and headers
// first, then the body as a byte stream, never held whole.
#pragma once

#include "byte_source.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

struct http_request {
	std::string url;
	// Name and value, sent in this order.
	std::vector<std::pair<std::string, std::string>> headers;
	// PEM text holding the client certificate and its key; empty for none.
	std::string client_certificate;
};

// The status text and headers of an answer, from the header lines as they
// arrive; a new status line (after a redirect or an interim answer) starts
// them afresh.
class http_headers {
public:
	// One line as received, its line end included or not.
	void take_line(std::string_view line);

	// The status line after the protocol, for instance "304 Not Modified".
	const std::string &status_text() const { return status_text_; }
	// The first header of that name, whatever its letter case; empty when
	// there is none.
	std::string get(const std::string &name) const;
	// The body's length as sent, or -1 when unknown (also when it arrived
	// content-coded).
	int64_t content_length() const;

private:
	std::string status_text_;
	std::vector<std::pair<std::string, std::string>> headers_;
};

class http_response final : public byte_source {
public:
	~http_response() override;
	http_response(const http_response &) = delete;
	http_response &operator=(const http_response &) = delete;

	// Sends the request and waits for the answer's status and headers; none,
	// with the reason in error, when no answer came.
	static std::unique_ptr<http_response> open(const http_request &request, std::string &error);

	long status() const { return status_; }
	// The status line after the protocol, or the status in decimal.
	const std::string &status_text() const { return status_text_; }
	std::string header(const std::string &name) const { return headers_.get(name); }
	int64_t content_length() const { return headers_.content_length(); }

	// The body must be read to its end by then, or the read fails.
	void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

	ptrdiff_t read(char *buffer, size_t size) override;

private:
	struct handles;

	http_response();
	static size_t on_body(char *data, size_t size, size_t count, void *self);
	static size_t on_header(char *data, size_t size, size_t count, void *self);
	// Runs the transfer until body bytes wait or it has ended; false on a
	// failure of the transfer itself.
	bool pump();
	std::string transfer_error() const;

	std::unique_ptr<handles> handles_;
	long status_ = 0;
	std::string status_text_;
	http_headers headers_;
	std::string body_;
	size_t body_offset_ = 0;
	bool paused_ = false;
	bool done_ = false;
	int result_ = 0;
	std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

} // namespace vorn
