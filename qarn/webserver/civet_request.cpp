#include "qarn/webserver/civet_request.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/thread_role.h"

#include <civetweb.h>
#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace qarn {

void civet_request::hand_over(web_reply reply)
{
	if (std::this_thread::get_id() == worker_) {
		write(reply);
		std::lock_guard lock(mutex_);
		done_ = true;
		return;
	}
	std::lock_guard lock(mutex_);
	reply_.emplace(std::move(reply));
	done_ = true;
	signal_.notify_one();
}

void civet_request::mark_unmatched()
{
	std::lock_guard lock(mutex_);
	done_ = true;
	signal_.notify_one();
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
	std::string allow;
	if (status == 405) {
		std::lock_guard lock(mutex_);
		allow = allow_.empty() ? std::string() : "Allow: " + allow_ + "\r\n";
	}
	hand_over(web_reply::buffer(status, body, content_type, allow, head_only));
	return {};
}

ret_t civet_request::send_file(const std::string &path)
{
	hand_over(web_reply::file(path, head_only));
	return {};
}

// The reply goes out: the slot is let go once the write has returned, so a
// client that does not read its reply holds this server thread on its
// address's account, and the address's next request may wait for the slot.
void civet_request::write(const web_reply &reply)
{
	QARN_ASSERT_CONTRACT(std::this_thread::get_id() == worker_, "a reply written off its server thread");
	if (slot_)
		slot_->sending();
	const mg_request_info *info = mg_get_request_info(conn_);
	const time_point_ns deadline = steady_now() + web_reply::write_allowance(reply.size());
	ret_t written;
	{
		const qarn_connection_shedder::write_watch watch =
			shedder_.watch_write({info->remote_addr, info->remote_port}, deadline);
		written = reply.write_to(conn_, uri, deadline);
	}
	slot_.reset();
	if (written)
		QARN_LOG_FAILURE(written, LOG_WEBSERVER, log_severity::WARN);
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
		// A reply claimed on another thread just now is handed over at once.
		(void)signal_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
	}
	const std::optional<web_reply> reply = std::exchange(reply_, std::nullopt);
	lock.unlock();
	if (reply)
		write(*reply);
	slot_.reset();
	// A time-out or a shutdown answered the request: the server must not add its own.
	return handled_.load() || has_replied();
}

} // namespace qarn
