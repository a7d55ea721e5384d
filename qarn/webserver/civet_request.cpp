#include "qarn/webserver/civet_request.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"

#include <civetweb.h>
#include <fmt/format.h>

#include <chrono>

namespace qarn {
namespace {

// A write that timed out or lost its client part way reports the bytes it
// wrote.
bool write_all(mg_connection *conn, std::string_view bytes)
{
	const int written = mg_write(conn, bytes.data(), bytes.size());
	return written >= 0 && static_cast<size_t>(written) == bytes.size();
}

} // namespace

void civet_request::wake()
{
	done_ = true;
	signal_.notify_one();
}

// The reply goes out: the slot is let go once the write has returned, so a
// client that does not read its reply holds the server thread on its
// address's account, and the address's next request may wait for the slot.
void civet_request::start_sending()
{
	if (slot_)
		slot_->sending();
}

void civet_request::mark_unmatched()
{
	std::lock_guard lock(mutex_);
	wake();
}

ret_t civet_request::refuse_method(std::string_view allowed, std::string_view body)
{
	{
		std::lock_guard lock(mutex_);
		allow_ = allowed;
	}
	return refuse(405, body);
}

ret_t civet_request::send_buffer(int status, std::string_view body, std::string_view content_type)
{
	std::lock_guard lock(mutex_);
	if (conn_ == nullptr)
		return QARN_RET(FAIL_NOT_CONNECTED, "'%s' has no connection any more", uri.c_str());
	const std::string allow = status == 405 && !allow_.empty() ? "Allow: " + allow_ + "\r\n" : std::string();
	const std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}; charset=utf8\r\n"
					     "Content-Length: {}\r\n{}{}Cache-Control: no-store\r\n"
					     // The server closes the connection after each reply.
					     "Connection: close\r\n\r\n",
					     status, mg_get_response_code_text(nullptr, status), content_type, body.size(),
					     allow, WEB_REPLY_HEADERS);
	start_sending();
	const bool written = write_all(conn_, head) && (body.empty() || head_only || write_all(conn_, body));
	slot_.reset();
	wake();
	if (!written)
		return QARN_RET(FAIL_BROKEN_PIPE, "Writing the reply to '%s' failed", uri.c_str());
	return {};
}

ret_t civet_request::send_file(const std::string &path)
{
	std::lock_guard lock(mutex_);
	if (conn_ == nullptr)
		return QARN_RET(FAIL_NOT_CONNECTED, "'%s' has no connection any more", uri.c_str());
	start_sending();
	// The server's file reply leaves the body out of a HEAD itself.
	mg_send_mime_file2(conn_, path.c_str(), nullptr, WEB_REPLY_HEADERS);
	slot_.reset();
	wake();
	return {};
}

bool civet_request::wait_and_detach(const std::atomic<bool> &stopping, duration_ns timeout)
{
	std::unique_lock lock(mutex_);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout);
	while (!done_ && !stopping.load()) {
		const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
		signal_.wait_until(lock, slice);
		if (done_) {
			QARN_LOG(LOG_WEBSERVER, log_severity::DEBUG)
				.append_string(fmt::format("Request '{}' completed", uri));
		} else if (std::chrono::steady_clock::now() >= deadline) {
			break;
		} else {
			QARN_LOG(LOG_WEBSERVER, log_severity::INFO)
				.append_string(fmt::format("Waiting for '{}' to complete...", uri));
		}
	}
	if (!done_) {
		const bool shutting_down = stopping.load();
		lock.unlock();
		if (claim_reply()) {
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::format("No reply to '{}' in time", uri));
			(void)send_buffer(shutting_down ? 503 : 504,
					  json_error_text(shutting_down ? "shutting down" : "no reply in time"),
					  "application/json");
		}
		lock.lock();
	}
	conn_ = nullptr;
	slot_.reset();
	// A time-out or a shutdown answered the request: the server must not add its own.
	return handled_.load() || has_replied();
}

} // namespace qarn
