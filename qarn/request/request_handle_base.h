#pragma once

// The transport-independent half of a request handle: pre-flight checks
// (device rate limits, per-host error limit), verb, standard headers and
// authentication, the request body, the delivery of the response body and
// the completion logic with redirects and status judgement. The HTTP/1.1
// handle derives from it and supplies the wire.

#include "qarn/request/request_context.h"
#include "qarn/request/request_handle.h"
#include "util/base_file.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qarn {

class qarn_circuit_breaker_interface;
class qarn_config;
class qarn_metrics;
class qarn_select;

// When requests to host_kind pass the per-host error limit again, if no
// further failure is counted: now when they pass already. For a caller the
// limit refused, to come back then rather than on a back-off of its own.
time_point_ns host_requests_pass_at(qarn_circuit_breaker_interface &breaker, const qarn_config &config,
				    int32_t host_kind, time_point_ns now);

class qarn_request_handle_base : public qarn_request_handle_interface,
				 public std::enable_shared_from_this<qarn_request_handle_base> {
public:
	qarn_request_handle_base(const request_context &context, qarn_select &loop, request_ptr request);
	~qarn_request_handle_base() override;

	void perform() override;
	json_ptr to_json() override;

	[[nodiscard]] ret_t should_perform();
	[[nodiscard]] ret_t prepare_request(bool redirect);
	// The body bytes from offset on; length 0 at the end.
	[[nodiscard]] ret_t get_upload_chunk(int32_t offset, const char *&data, size_t &length);

	// Decoded body bytes of the current response; consumed tells how many
	// were taken. A failure stops the response.
	[[nodiscard]] ret_t dataCallback(const char *data, size_t size, int32_t content_length, int response_code,
			   size_t &consumed);
	// Ends a hop; the result becomes the request's final result.
	void completeCallback(ret_t &result);

	// The debug text that reproduces the request, without credentials.
	std::string curl_text() const;

	// The largest body collected in memory; a larger one fails the request.
	static constexpr size_t MAX_BUFFERED_BODY = 16 * 1024 * 1024;
	// A JSON reply is held as its text, as json-c's values and, for the
	// module that asks, as nlohmann's: over ten times its bytes, and some
	// 300 bytes a member whatever its text. The largest real ones (a page
	// of 100 catalogue tracks: some 3,000 members in 50 KB) are far below
	// both bounds; a reply past one is bad data, refused before it is read.
	static constexpr size_t MAX_JSON_REPLY_BYTES = 2 * 1024 * 1024;
	static constexpr size_t MAX_JSON_REPLY_MEMBERS = 100000;
	// FAIL_BAD_DATA for a JSON reply's body past either bound.
	[[nodiscard]] static ret_t check_json_reply(std::string_view body);

protected:
	const request_ptr &request() const noexcept { return request_; }
	// A streaming consumer still holds an offer, and when it last answered
	// one: the time it takes is not the server's silence.
	bool consumer_holds_offer() const noexcept { return offered_ != 0; }
	time_point_ns consumer_answered_at() const noexcept { return consumer_answered_at_; }
	qarn_application *app() const noexcept { return context_.app; }
	const request_context &context() const noexcept { return context_; }
	qarn_select &loop() const noexcept { return loop_; }

private:
	[[nodiscard]] ret_t on_complete(ret_t result, bool &redirected);
	[[nodiscard]] ret_t judge_status(int status);
	[[nodiscard]] ret_t follow_redirect(int status);
	[[nodiscard]] ret_t content_rate_limit(ret_t too_many);
	[[nodiscard]] ret_t graphql_judgement();
	void take_server_time();
	void count_error(const ret_t &result);
	void consume(ret_t result, size_t n, size_t offered);
	// The steps of prepare_request.
	void count_request(bool redirect);
	// FAIL_RATE_LIMIT when too many requests to the host failed of late.
	[[nodiscard]] ret_t check_circuit_breaker();
	[[nodiscard]] ret_t set_request_headers();
	[[nodiscard]] ret_t prepare_body();
	[[nodiscard]] ret_t set_authorization();
	qarn_config *config() const;
	qarn_metrics *metrics() const;
	// host, path_pattern, method and status of the timing histograms.
	std::map<std::string, std::string> timing_labels() const;

	const request_context context_;
	qarn_select &loop_;
	request_ptr request_;

	std::string response_body_;
	std::unique_ptr<qarn_base_file> upload_file_;
	uint32_t upload_size_ = 0;
	int32_t upload_offset_ = -1;
	std::string upload_buf_;
	std::string json_body_;

	size_t offered_ = 0;
	size_t consumed_ = 0;
	ret_t consumer_result_;
	bool inside_callback_ = false;
	time_point_ns consumer_answered_at_ = 0;
};

} // namespace qarn
