#include "qarn/request/request_tinyhttp.h"

#include "qarn/app.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/socket/select.h"
#include "qarn/app_sockets.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/time.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace qarn {
namespace {

// Reads the way a text stream reads a decimal int: leading blanks skipped,
// optional sign, stops at the first non-digit, none gives 0, out of range
// gives the nearest limit.
int32_t read_int32(const std::string &text)
{
	errno = 0;
	char *end = nullptr;
	const long long value = std::strtoll(text.c_str(), &end, 10);
	if (end == text.c_str())
		return 0;
	if (errno == ERANGE || value > INT32_MAX)
		return value < 0 ? INT32_MIN : INT32_MAX;
	if (value < INT32_MIN)
		return INT32_MIN;
	return static_cast<int32_t>(value);
}

// Every request shares the sites below: each is bounded apart, by its
// handle, so a shop's many requests are all written and only one that
// repeats itself (a reply read in a loop) is held.
constexpr size_t REQUEST_LOG_KEYS = 512;

#define QARN_LOG_REQUEST(severity)                                                                            \
	QARN_LOG_KEYED(QARN_LOG_KEYED_SITE_BOUND(REQUEST_LOG_KEYS), reinterpret_cast<uintptr_t>(this), QARN_FFL, \
		       LOG_HTTP, (severity))

} // namespace

request_tinyhttp::request_tinyhttp(const request_context &context, qarn_select &loop, request_ptr request)
	: qarn_request_handle_base(context, loop, std::move(request)), parser_(*this),
	  deadline_timer_(make_deadline_timer(loop, "request_tinyhttp::deadline_timer", QARN_FFL))
{
}

request_tinyhttp::~request_tinyhttp()
{
	if (socket_)
		qarn_panic(QARN_FFL, "request_tinyhttp is destructed with an existent socket!");
	if (state_ >= CONNECTING && state_ <= FLUSHING)
		qarn_panic(QARN_FFL, fmt::sprintf("Destructed while request is running (state %d).", state_));
	end_inflate();
	deadline_timer_->cancel();
}

int32_t request_tinyhttp::request_id() const
{
	return request()->req.request_id;
}

json_ptr request_tinyhttp::to_json()
{
	json_ptr out = qarn_request_handle_base::to_json();
	json_add_int(out.get(), "state", state_);
	json_object_object_add(out.get(), "sock", socket_ ? socket_->to_json().release() : nullptr);
	return out;
}

void request_tinyhttp::reset()
{
	timeout_ = 0;
	body_received_ = 0;
	response_code_ = content_length_ = -1;
	head_sent_ = body_sent_ = 0;
	state_ = IDLE;
	last_activity_ = 0;
	pending_error_ = nullptr;
}

void request_tinyhttp::setUrl(const http::url &url)
{
	if (url.scheme == "http") {
		QARN_LOG_REQUEST(log_severity::NOTICE)
			.append_string(fmt::sprintf("Try to make a HTTP request '%s' which is not allowed anymore!",
						    url.to_string()));
	}
	url_ = url;
}

void request_tinyhttp::setHeader(const std::string &name, const std::string &value)
{
	headers_[name] = value;
}

std::string request_tinyhttp::getResponseHeader(const std::string &name)
{
	const auto found = response_headers_.find(name);
	return found != response_headers_.end() ? found->second : std::string();
}

void request_tinyhttp::abort(ret_t result)
{
	if (state_ < CONNECTING || state_ > FLUSHING)
		return;
	QARN_LOG_REQUEST(log_severity::INFO)
		.append_string(fmt::sprintf("Request '%s' aborted on request (%s)", url_.to_string(),
					    ret_to_string(result)));
	finish_request(std::move(result));
}

void request_tinyhttp::abandon()
{
	if (state_ < CONNECTING || state_ > FLUSHING)
		return;
	deadline_timer_->cancel();
	if (socket_) {
		socket_->close();
		socket_.reset();
	}
	end_inflate();
	state_ = FAILED;
	request()->resp.state = REQUEST_STATE_DONE;
}

void request_tinyhttp::end_within_timeout()
{
	const duration_ns timeout = request()->req.timeout > 0 ? request()->req.timeout : DEFAULT_TIMEOUT;
	const time_point_ns end = steady_now() + timeout;
	if (end_by_ == 0 || end < end_by_)
		end_by_ = end;
	if (state_ >= CONNECTING && state_ <= FLUSHING)
		arm_deadline();
}

time_point_ns request_tinyhttp::deadline() const noexcept
{
	const time_point_ns idle_end = last_activity_ + timeout_;
	return end_by_ != 0 ? std::min(idle_end, end_by_) : idle_end;
}

void request_tinyhttp::arm_deadline()
{
	deadline_timer_->async_wait(time_t_clock::time_point(std::chrono::nanoseconds(deadline())),
				    [this](const ret_t &r) {
					    // Only judges the time: a send or receive is still
					    // under way, and pumping would issue a second one.
					    if (r)
						    finish_request(r);
					    else
						    check_timeout();
				    });
}

ret_t request_tinyhttp::prepare()
{
	QARN_LOG_REQUEST(log_severity::INFO)
		.append_cstr("request_id:")
		.append_kv({"request_id", request_id()})
		.append_cstr(" prepare uri: ")
		.append_kv({"uri", url_.to_string()});
	if (state_ != IDLE)
		return QARN_RET(FAIL, "Already prepeared");
	state_ = CONNECTING;
	headers_.try_emplace("Host", url_.host);
	headers_.try_emplace("Connection", "close");
	if (url_.scheme != "https" && url_.scheme != "http") {
		finish_request(QARN_RET(FAIL_UNSUPPORTED, "Unknown protocol '%s' (host: %s)", url_.scheme, url_.host));
		return {};
	}
	// A request without a time-out gets the default from the start, so the
	// connect itself is bounded too.
	if (timeout_ <= 0) {
		timeout_ = DEFAULT_TIMEOUT;
		QARN_LOG_REQUEST(log_severity::WARN)
			.append_cstr("request_id:")
			.append_kv({"request_id", request_id()})
			.append_cstr(" No timeout specified foced ")
			.append_kv({"qarn_duration", format_duration_seconds(timeout_)})
			.append_cstr(" seconds");
	}
	const bool secure = url_.scheme == "https";
	const bool quiet = (request()->req.flags & REQUEST_FLAG_QUIET) != 0;
	(void)quiet;
	socket_ = context().session != nullptr
			  ? create_socket(context().session->get_config(), context().metrics, loop(), secure)
			  : create_socket(loop(), secure, socket_stack_settings{});
	last_activity_ = steady_now();
	arm_deadline();
	auto self = std::static_pointer_cast<request_tinyhttp>(shared_from_this());
	socket_->connect_to(url_.host, url_.port, [self](ret_t r) { self->on_connect(std::move(r)); });
	return {};
}

void request_tinyhttp::on_connect(ret_t result)
{
	if (state_ != CONNECTING)
		return;
	QARN_LOG_REQUEST(log_severity::INFO)
		.append_cstr("socket id: ")
		.append_kv({"socket_id", socket_ ? socket_->id() : -1})
		.append_cstr(" request_id:")
		.append_kv({"request_id", request_id()})
		.append_cstr(" connected status: ")
		.append_kv({"ret_string", ret_to_string(result)});
	if (result) {
		finish_request(std::move(result));
		return;
	}
	state_ = SENDING_HEAD;
	parser_.reset();
	head_sent_ = body_sent_ = 0;
	body_received_ = 0;
	response_code_ = content_length_ = -1;
	eof_seen_ = false;
	recv_avail_ = 0;
	response_headers_.clear();
	pending_error_ = nullptr;
	last_activity_ = steady_now();
	arm_deadline();

	const qarn_request_data &req = request()->req;
	std::string target = url_.path;
	if (target.empty() || target[0] != '/')
		target = "/" + target;
	if (!url_.query.empty())
		target += "?" + url_.query;
	request_head_ = fmt::sprintf("%s %s HTTP/1.1\r\n", req.method, target);
	QARN_LOG_REQUEST(log_severity::INFO)
		.append_cstr("request_id:")
		.append_kv({"request_id", request_id()})
		.append_cstr(" ")
		.append_kv({"verb", req.method})
		.append_cstr(" ")
		.append_kv({"url", target})
		.append_cstr(" HTTP/1.1");
	for (const auto &[name, value] : headers_) {
		QARN_LOG_REQUEST(log_severity::INFO)
			.append_cstr("request_id:")
			.append_kv({"request_id", request_id()})
			.append_cstr(" adding header '")
			.append_kv({"header_key", name})
			.append_cstr(": ")
			.append_kv({"header_value", is_secret_header(name) ? std::string("<masked>") : value})
			.append_cstr("'");
		request_head_ += name + ": " + value + "\r\n";
	}
	request_head_ += "\r\n";
	pump();
}

void request_tinyhttp::pump()
{
	QARN_LOG_REQUEST(log_severity::DEBUG).append_string(fmt::sprintf("pump In state: %d", state_));
	auto self = std::static_pointer_cast<request_tinyhttp>(shared_from_this());
	switch (state_) {
	case IDLE:
		qarn_panic(QARN_FFL, "BAD STATE");
	case CONNECTING:
		break;
	case SENDING_HEAD:
		socket_->send(request_head_.data() + head_sent_, request_head_.size() - head_sent_,
			      [self](ret_t r, size_t n) { self->on_head_sent(std::move(r), n); });
		break;
	case SENDING_BODY: {
		const char *chunk = nullptr;
		size_t length = 0;
		if (ret_t r = get_upload_chunk(static_cast<int32_t>(body_sent_), chunk, length)) {
			finish_request(std::move(r));
			return;
		}
		if (length == 0) {
			QARN_LOG_REQUEST(log_severity::DEBUG)
				.append_cstr("No body bytes availible, going into recv state");
			state_ = WAITING;
			pump();
			return;
		}
		socket_->send(chunk, length, [self](ret_t r, size_t n) { self->on_body_sent(std::move(r), n); });
		break;
	}
	case WAITING:
	case READING_BODY:
		receive_loop();
		if (state_ >= FLUSHING)
			return;
		break;
	case FLUSHING:
		if (comp_flush()) {
			if (finished())
				return;
			if (pending_error_) {
				// A body that fails at its end is not a complete response.
				finish_request(ret_chain(pending_error_, QARN_RET(FAIL_CANCEL, "Callback abort")));
			} else {
				finish_request(nullptr);
			}
			return;
		}
		break;
	default:
		return;
	}
	check_timeout();
}

void request_tinyhttp::receive_loop()
{
	QARN_LOG_REQUEST(log_severity::INFO)
		.append_string(fmt::sprintf("Body offset: %d of %d: state=%d", body_received_, content_length_, state_));
	size_t read = 0;
	do {
		const http_response_parser::feed_result fed = parser_.feed(recv_pos_, recv_avail_);
		// The consumer may have aborted from inside the feed: that end stands.
		if (finished())
			return;
		read = fed.read;
		recv_pos_ += read;
		recv_avail_ -= read;
		if (response_code_ >= 0) {
			if (request()->req.method == "HEAD" && !parser_.malformed()) {
				close_exchange();
				return;
			}
			state_ = READING_BODY;
		}
		if (pending_error_) {
			finish_request(ret_chain(pending_error_, QARN_RET(FAIL_CANCEL, "Callback abort")));
			return;
		}
		if (parser_.malformed()) {
			finish_request(QARN_RET(FAIL_PARSE_ERROR, "Malformed HTTP response from '%s' (code %d): %s",
						url_.to_string(), response_code_, parser_.failure()));
			return;
		}
		if (content_length_ >= 0 && body_received_ > content_length_) {
			finish_request(QARN_RET(FAIL_BAD_DATA, "TOO MANY BODY_BYTES READ %d > %d", body_received_,
						content_length_));
			return;
		}
		if (!fed.needs_more) {
			close_exchange();
			return;
		}
	} while (read > 0 && recv_avail_ > 0);

	if (recv_avail_ > 0 || recv_pending_)
		return;
	if (eof_seen_) {
		// The parser still wants bytes: only a response delimited by the
		// close is complete now.
		if (!parser_.chunked() && content_length_ < 0 && response_code_ >= 0) {
			const http_response_parser::feed_result fed = parser_.feed(nullptr, 0);
			(void)fed;
			close_exchange();
			return;
		}
		finish_request(QARN_RET(FAIL_END_OF_FILE,
					"tinyhttp needs more data, but reached EOF. chunked: %d content_length: %d",
					parser_.chunked() ? 1 : 0, content_length_));
		return;
	}
	QARN_LOG_REQUEST(log_severity::INFO).append_cstr("Need more data, sending order...");
	recv_pending_ = true;
	auto self = std::static_pointer_cast<request_tinyhttp>(shared_from_this());
	socket_->recv(recv_buf_.data(), recv_buf_.size(), [self](ret_t r, size_t n) { self->recv_callback(std::move(r), n); });
}

void request_tinyhttp::close_exchange()
{
	QARN_LOG_REQUEST(log_severity::INFO).append_cstr("Wont need more data, closing socket...");
	if (socket_) {
		socket_->close();
		socket_.reset();
	}
	state_ = FLUSHING;
	pump();
}

void request_tinyhttp::on_head_sent(ret_t result, size_t bytes)
{
	if (state_ != SENDING_HEAD)
		return;
	if (!result || ret_has_code(result, FAIL_END_OF_FILE)) {
		if (bytes > 0) {
			last_activity_ = steady_now();
			arm_deadline();
		}
		head_sent_ += bytes;
		if (head_sent_ > request_head_.size())
			qarn_panic(QARN_FFL, fmt::sprintf("TOO MANY HEADER_BYTES SENT %zu > %zu", head_sent_,
							  request_head_.size()));
		if (head_sent_ == request_head_.size())
			state_ = SENDING_BODY;
		if (!result)
			pump();
		else
			finish_request(std::move(result));
		return;
	}
	finish_request(std::move(result));
}

void request_tinyhttp::on_body_sent(ret_t result, size_t bytes)
{
	if (state_ != SENDING_BODY)
		return;
	if (result) {
		finish_request(std::move(result));
		return;
	}
	if (bytes > 0) {
		last_activity_ = steady_now();
		arm_deadline();
	}
	body_sent_ += bytes;
	pump();
}

void request_tinyhttp::recv_callback(ret_t result, size_t bytes)
{
	recv_pending_ = false;
	if (state_ != WAITING && state_ != READING_BODY)
		return;
	QARN_LOG_REQUEST(log_severity::DEBUG)
		.append_cstr("Got ")
		.append_kv({"bytes", static_cast<uint64_t>(bytes)})
		.append_cstr(" bytes from server, socket id: ")
		.append_kv({"socket_id", socket_ ? socket_->id() : -1})
		.append_cstr(" err: ")
		.append_kv({"ret_string", ret_to_string(result)});
	recv_avail_ = bytes;
	recv_pos_ = recv_buf_.data();
	if (result) {
		if (!ret_has_code(result, FAIL_END_OF_FILE)) {
			finish_request(std::move(result));
			return;
		}
		eof_seen_ = true;
	}
	if (bytes > 0) {
		last_activity_ = steady_now();
		arm_deadline();
	}
	pump();
}

void request_tinyhttp::check_timeout()
{
	if (finished() || state_ == IDLE)
		return;
	if (consumer_holds_offer())
		last_activity_ = steady_now();
	else
		last_activity_ = std::max(last_activity_, consumer_answered_at());
	const time_point_ns now = steady_now();
	const duration_ns elapsed = now - last_activity_;
	// The deadline timer fires at the deadline itself, and clocks a host
	// holds can stand still there: reaching it is the time-out, or the
	// timer would be armed again for the moment it fired at, for ever.
	if (end_by_ != 0 && now >= end_by_) {
		finish_request(QARN_RET(FAIL_TIMEOUT, "Request ended at its fixed end, active %s ago (state=%d)",
					format_duration_seconds(elapsed), socket_ ? socket_->status() : -1));
		return;
	}
	if (now >= deadline()) {
		QARN_LOG_REQUEST(log_severity::INFO)
			.append_string(fmt::sprintf("http request '%s' timeout with elapsed:%s and timeout:%s",
						    url_.to_string(), format_duration_seconds(elapsed),
						    format_duration_seconds(timeout_)));
		finish_request(QARN_RET(FAIL_TIMEOUT, "Connection timeout (%s > %s, state=%d)",
					format_duration_seconds(elapsed), format_duration_seconds(timeout_),
					socket_ ? socket_->status() : -1));
		return;
	}
	arm_deadline();
}

void request_tinyhttp::finish_request(ret_t result)
{
	QARN_LOG_REQUEST(log_severity::INFO)
		.append_cstr("request_id:")
		.append_kv({"request_id", request_id()})
		.append_cstr(" finish_request uri: ")
		.append_kv({"uri", url_.to_string()})
		.append_cstr("' code: ")
		.append_kv({"ret_string", ret_to_string(result)})
		.append_cstr("'");
	deadline_timer_->cancel();
	if (socket_) {
		socket_->close();
		socket_.reset();
	}
	state_ = result ? FAILED : DONE;
	// Keeps this handle alive while the owner lets go of it in the callback.
	auto self = shared_from_this();
	completeCallback(result);
}

void request_tinyhttp::add_pending(ret_t failure)
{
	pending_error_ = ret_chain(pending_error_, std::move(failure));
}

void request_tinyhttp::on_code(int code)
{
	QARN_LOG_REQUEST(log_severity::INFO)
		.append_cstr("request_id:")
		.append_kv({"request_id", request_id()})
		.append_cstr(" got code: ")
		.append_kv({"response_code", code});
	response_code_ = code;
}

void request_tinyhttp::on_header(std::string_view name, std::string_view value)
{
	std::string &stored = response_headers_[std::string(name)];
	stored.append(value);
	QARN_LOG_REQUEST(log_severity::INFO)
		.append_cstr("request_id:")
		.append_kv({"request_id", request_id()})
		.append_cstr(" got header key: '")
		.append_kv({"key", std::string(name)})
		.append_cstr("', value: '")
		.append_kv({"value", std::string(value)})
		.append_cstr("'");
	if (name == "content-length") {
		const std::string text(value);
		content_length_ = read_int32(text);
		if (content_length_ < 0 || content_length_ > MAX_CONTENT_LENGTH)
			add_pending(QARN_RET(FAIL_BAD_DATA, "Invalid content_length %d parsed from '%s'", content_length_,
					     text));
	} else if (name == "content-encoding") {
		if (value == "gzip") {
			QARN_LOG_REQUEST(log_severity::INFO)
				.append_cstr("request_id:")
				.append_kv({"request_id", request_id()})
				.append_cstr(" Initiate gzip decompression");
			end_inflate();
			inflate_stream_ = z_stream{};
			inflate_have_ = inflate_handed_ = 0;
			inflate_at_member_end_ = false;
			const int rc = inflateInit2(&inflate_stream_, 31);
			if (rc != Z_OK)
				add_pending(QARN_RET(FAIL, "zlib init gzip error: %d", rc));
			else
				compressed_ = true;
		} else {
			add_pending(QARN_RET(FAIL, "unsupported encoding: %s", std::string(value)));
		}
	}
}

size_t request_tinyhttp::output_data(const char *data, size_t size)
{
	size_t taken = 0;
	pending_error_ = dataCallback(data, size, content_length_, response_code_, taken);
	if (taken > size)
		qarn_panic(QARN_FFL, fmt::sprintf("Consumed more %zu then the size availiable %zu", taken, size));
	if (pending_error_) {
		QARN_LOG_REQUEST(log_severity::INFO)
			.append_cstr("Callback returned ")
			.append_kv({"ret_string", ret_to_string(pending_error_)});
	}
	return taken;
}

size_t request_tinyhttp::on_body(const char *data, size_t size)
{
	if (finished())
		return 0;
	if (pending_error_) {
		QARN_LOG_REQUEST(log_severity::WARN)
			.append_cstr("Input after callback returned ")
			.append_kv({"ret_string", ret_to_string(pending_error_)})
			.append_cstr(", will ignore..");
		return 0;
	}
	size_t taken = 0;
	if (!compressed_) {
		taken = output_data(data, size);
	} else {
		for (;;) {
			if (inflate_handed_ == inflate_have_) {
				if (size == 0)
					break;
				inflate_handed_ = inflate_have_ = 0;
				inflate_stream_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
				inflate_stream_.avail_in = static_cast<uInt>(size);
				inflate_stream_.next_out = reinterpret_cast<Bytef *>(inflate_buf_.data());
				inflate_stream_.avail_out = static_cast<uInt>(inflate_buf_.size());
				const int rc = inflate(&inflate_stream_, Z_NO_FLUSH);
				if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
					add_pending(QARN_RET(FAIL, "zlib deflate error: %d", rc));
					return 0;
				}
				const size_t used = size - inflate_stream_.avail_in;
				taken += used;
				data += used;
				size -= used;
				inflate_have_ = inflate_buf_.size() - inflate_stream_.avail_out;
				if (used > 0)
					inflate_at_member_end_ = false;
				// A gzip body may hold several members, one after the other:
				// the bytes after one are the next, never left unread.
				if (rc == Z_STREAM_END) {
					inflate_at_member_end_ = true;
					inflateReset(&inflate_stream_);
				}
				if (inflate_have_ == 0 && used == 0)
					break;
			}
			const size_t n = output_data(inflate_buf_.data() + inflate_handed_, inflate_have_ - inflate_handed_);
			if (n == 0 || finished())
				break;
			inflate_handed_ += n;
		}
	}
	body_received_ += static_cast<int32_t>(taken);
	QARN_LOG_REQUEST(log_severity::INFO)
		.append_string(fmt::sprintf("body_cb size: %zu consumed: %zu", size, taken));
	return taken;
}

bool request_tinyhttp::comp_flush()
{
	if (!compressed_)
		return true;
	for (;;) {
		if (inflate_handed_ == inflate_have_) {
			if (inflate_at_member_end_) {
				end_inflate();
				return true;
			}
			inflate_handed_ = inflate_have_ = 0;
			inflate_stream_.next_in = nullptr;
			inflate_stream_.avail_in = 0;
			inflate_stream_.next_out = reinterpret_cast<Bytef *>(inflate_buf_.data());
			inflate_stream_.avail_out = static_cast<uInt>(inflate_buf_.size());
			const int rc = inflate(&inflate_stream_, Z_FINISH);
			inflate_have_ = inflate_buf_.size() - inflate_stream_.avail_out;
			// A stream that stops before its end (or ends in corrupt data)
			// is a failed body, not a complete one.
			if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR ||
			    (rc != Z_STREAM_END && inflate_have_ == 0)) {
				add_pending(QARN_RET(FAIL, "zlib deflate error during flush: %d", rc));
				end_inflate();
				return true;
			}
			if (rc == Z_STREAM_END)
				inflate_at_member_end_ = true;
			if (inflate_have_ == 0) {
				end_inflate();
				return true;
			}
		}
		if (pending_error_) {
			end_inflate();
			return true;
		}
		const size_t n = output_data(inflate_buf_.data() + inflate_handed_, inflate_have_ - inflate_handed_);
		if (pending_error_ || finished()) {
			end_inflate();
			return true;
		}
		if (n == 0)
			return false;
		inflate_handed_ += n;
	}
}

void request_tinyhttp::end_inflate()
{
	if (!compressed_)
		return;
	inflateEnd(&inflate_stream_);
	compressed_ = false;
}

request_creator make_tinyhttp_request_creator(qarn_select &loop, const request_context &context)
{
	qarn_select *loop_ptr = &loop;
	return [loop_ptr, context](request_ptr request) -> request_handle_ptr {
		return std::make_shared<request_tinyhttp>(context, *loop_ptr, std::move(request));
	};
}

} // namespace qarn
