#pragma once

// The HTTP/1.1 client handle: one exchange on one fresh connection
// ("Connection: close"), driven without blocking by socket completions and a
// deadline timer on the loop it was made for. The response is parsed straight
// from the receive buffer; gzip bodies are inflated into a fixed buffer; body
// bytes reach the base, which buffers or streams them.

#include "qarn/http/http_response_parser.h"
#include "qarn/request/request_handle_base.h"

#include <zlib.h>

#include <array>
#include <memory>

namespace qarn {

class qarn_deadline_timer;
class qarn_socket_interface;

class request_tinyhttp final : public qarn_request_handle_base, private http_response_handler {
public:
	enum state_t : int32_t {
		IDLE = 0,
		CONNECTING = 1,
		SENDING_HEAD = 2,
		SENDING_BODY = 3,
		WAITING = 4,
		READING_BODY = 5,
		FLUSHING = 6,
		DONE = 7,
		FAILED = 8,
	};

	static constexpr size_t RECV_BUF_SIZE = 10240;
	static constexpr size_t INFLATE_BUF_SIZE = 16384;
	static constexpr duration_ns DEFAULT_TIMEOUT = 60 * NS_PER_SEC;
	static constexpr int32_t MAX_CONTENT_LENGTH = 1073741824;

	request_tinyhttp(const request_context &context, qarn_select &loop, request_ptr request);
	~request_tinyhttp() override;

	void abort(ret_t result) override;
	void abandon() override;
	void end_within_timeout() override;
	json_ptr to_json() override;
	void reset() override;
	void setUrl(const http::url &url) override;
	void setHeader(const std::string &name, const std::string &value) override;
	void setTimeout(duration_ns timeout) override { timeout_ = timeout; }
	int getResponseCode() override { return response_code_; }
	int getContentLength() override { return content_length_; }
	header_map getHeaders() override { return headers_; }
	void clearHeaders() override { headers_.clear(); }
	header_map getResponseHeaders() override { return response_headers_; }
	std::string getResponseHeader(const std::string &name) override;
	[[nodiscard]] ret_t prepare() override;
	void pump() override;

	int32_t state() const noexcept { return state_; }
	const std::string &request_head() const noexcept { return request_head_; }

private:
	void on_code(int code) override;
	void on_header(std::string_view name, std::string_view value) override;
	size_t on_body(const char *data, size_t size) override;

	size_t output_data(const char *data, size_t size);
	bool comp_flush();
	void end_inflate();
	void add_pending(ret_t failure);

	void on_connect(ret_t result);
	void on_head_sent(ret_t result, size_t bytes);
	void on_body_sent(ret_t result, size_t bytes);
	void recv_callback(ret_t result, size_t bytes);
	void receive_loop();
	void close_exchange();
	void check_timeout();
	// The idle time-out's end, or the fixed end when that comes first.
	time_point_ns deadline() const noexcept;
	void arm_deadline();
	void finish_request(ret_t result);
	bool finished() const noexcept { return state_ == DONE || state_ == FAILED; }
	int32_t request_id() const;

	http::url url_;
	header_map headers_;
	duration_ns timeout_ = 0;
	header_map response_headers_;
	int32_t body_received_ = 0;
	int32_t response_code_ = -1;
	int32_t content_length_ = -1;
	z_stream inflate_stream_{};
	bool compressed_ = false;
	std::array<char, INFLATE_BUF_SIZE> inflate_buf_{};
	size_t inflate_have_ = 0;
	size_t inflate_handed_ = 0;
	// The last input ended a gzip member: the body may end here.
	bool inflate_at_member_end_ = false;
	int32_t state_ = IDLE;
	std::string request_head_;
	http_response_parser parser_;
	size_t head_sent_ = 0;
	size_t body_sent_ = 0;
	time_point_ns last_activity_ = 0;
	// The end whatever the activity (end_within_timeout); 0 for none. Kept
	// across the hops of a redirect.
	time_point_ns end_by_ = 0;
	ret_t pending_error_;
	std::shared_ptr<qarn_socket_interface> socket_;
	std::array<char, RECV_BUF_SIZE> recv_buf_{};
	const char *recv_pos_ = nullptr;
	size_t recv_avail_ = 0;
	bool recv_pending_ = false;
	std::shared_ptr<qarn_deadline_timer> deadline_timer_;
	bool eof_seen_ = false;
};

// Makes handles that run on loop, each with a copy of context (filled at
// start-up; empty without an application).
request_creator make_tinyhttp_request_creator(qarn_select &loop, const request_context &context);

} // namespace qarn
