#pragma once

// Carries one request from a host thread to a state service on the
// application loop and waits, bounded, for the answer.
// Threads: call_blocking on any thread but the application loop's, which it
// refuses; call_sync on the service's own thread. The reply channel locks
// for itself; nothing else is shared.

#include "corvo-state/service.h"
#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/ret_value.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qarn {

// One ERROR record of the managers' tag.
inline void log_sdk_error(const std::string &text)
{
	QARN_LOG(LOG_SDK, log_severity::ERROR).append_string(text);
}

// The response, or the failure that took its place.
template <class Response>
struct call_outcome {
	Response response;
	ret_t error;
};

// A reply channel a thread waits on; the last answer before the wait takes
// it wins, and an answer after a time-out reaches nobody.
template <class Response>
class awaitable_response_context final : public asyncapi2::raw_response_context {
public:
	void resolve(google::protobuf::Message &&message) override
	{
		auto *typed = dynamic_cast<Response *>(&message);
		std::lock_guard lock(mutex_);
		if (typed) {
			result_.response = std::move(*typed);
			result_.error.reset();
		} else {
			result_.error = QARN_RET(FAIL, "incorrect response type: %s", message.GetTypeName());
		}
		ready_ = true;
		condition_.notify_one();
	}
	void reject(const std::string &text) override
	{
		std::lock_guard lock(mutex_);
		result_.error = qarn_make_ret(FAIL, QARN_FFL, text);
		ready_ = true;
		condition_.notify_one();
	}

	// Without a time-out the wait has no limit; with one, it ends on the
	// monotonic clock, and a later answer is left unread.
	call_outcome<Response> await(std::optional<int64_t> timeout_ms)
	{
		std::unique_lock lock(mutex_);
		if (!timeout_ms) {
			condition_.wait(lock, [this] { return ready_; });
		} else if (!condition_.wait_until(lock,
						  std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout_ms),
						  [this] { return ready_; })) {
			QARN_LOG(LOG_SDK, log_severity::ERROR).append_cstr("Request timed out");
			return {Response{}, qarn_make_ret(FAIL_TIMEOUT, QARN_FFL, "Request timed out")};
		}
		ready_ = false;
		call_outcome<Response> taken = std::move(result_);
		result_ = {};
		return taken;
	}
	// The answer if one has arrived.
	std::optional<call_outcome<Response>> take()
	{
		std::lock_guard lock(mutex_);
		if (!ready_)
			return std::nullopt;
		ready_ = false;
		return std::move(result_);
	}

private:
	std::mutex mutex_;
	std::condition_variable condition_;
	bool ready_ = false;
	call_outcome<Response> result_;
};

// Where a call's job and its caller meet: a caller that gives up before the
// job starts keeps the job from ever calling the service, and the service's
// lifetime token lives until the caller returns.
struct call_handover {
	std::mutex mutex;
	bool abandoned = false;
	bool started = false;
	asyncapi2::lifetime token;
};

template <class Service, class Request, class Response>
using service_op = asyncapi2::lifetime (Service::*)(Request &&, asyncapi2::response_context<Response>);

template <class Service, class Request, class Response>
call_outcome<Response> call_blocking(qarn_application &app, std::shared_ptr<Service> service,
				     service_op<Service, Request, Response> op, Request request,
				     std::optional<int64_t> timeout_ms)
{
	if (app.get_loop().is_executing_thread())
		return {Response{}, qarn_make_ret(FAIL_UNSUPPORTED, QARN_FFL,
						  "Can't run call_blocking from the executing thread.")};
	auto context = std::make_shared<awaitable_response_context<Response>>();
	auto handover = std::make_shared<call_handover>();
	std::weak_ptr<call_handover> weak = handover;
	ret_t posted = app.post(
		[context, service, op, request = std::move(request), weak]() mutable -> ret_t {
			auto shared = weak.lock();
			if (!shared)
				return {};
			{
				std::lock_guard lock(shared->mutex);
				if (shared->abandoned)
					return {};
				shared->started = true;
			}
			asyncapi2::lifetime token = (service.get()->*op)(
				std::move(request), asyncapi2::response_context<Response>(context));
			std::lock_guard lock(shared->mutex);
			shared->token = std::move(token);
			return {};
		},
		QARN_FFL);
	if (posted)
		return {Response{}, posted};
	call_outcome<Response> outcome = context->await(timeout_ms);
	// From here on a job that has not started never will.
	std::lock_guard lock(handover->mutex);
	handover->abandoned = true;
	return outcome;
}

// Runs the operation on this thread and takes the answer only if it came
// before the operation returned.
template <class Service, class Request, class Response>
call_outcome<Response> call_sync(Service &service, service_op<Service, Request, Response> op, Request request)
{
	auto context = std::make_shared<awaitable_response_context<Response>>();
	(void)(service.*op)(std::move(request), asyncapi2::response_context<Response>(context));
	if (auto answer = context->take())
		return std::move(*answer);
	return {Response{}, qarn_make_ret(FAIL_TIMEOUT, QARN_FFL, "Response did not arrive synchronously")};
}

} // namespace qarn

namespace asyncapi2 {

// A reply channel that hands each answer to one of two closures, on the
// thread the service answers on; it keeps nothing.
template <class Response, class OnOk, class OnError>
class raw_closure_response_context final : public raw_response_context {
public:
	raw_closure_response_context(OnOk ok, OnError error) : ok_(std::move(ok)), error_(std::move(error)) {}

	void resolve(google::protobuf::Message &&message) override
	{
		if (auto *typed = dynamic_cast<Response *>(&message))
			ok_(std::move(*typed));
		else
			error_("incorrect response type: " + message.GetTypeName());
	}
	void reject(const std::string &text) override { error_(text); }

private:
	OnOk ok_;
	OnError error_;
};

} // namespace asyncapi2
