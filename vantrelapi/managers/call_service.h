#pragma once

// Carries one request from a host thread to a state service on the
// application loop and waits, bounded, for the answer.
// Threads: call_blocking on any thread but the application loop's, which it
// refuses; call_sync on the service's own thread. The reply channel locks
// its call's gate; nothing else is shared.

#include "corvo-state/service.h"
#include "vantrelapi/managers/call_gate.h"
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

// A reply channel a thread waits on at its call's gate; the last answer
// before the wait takes it wins, and an answer after a time-out or the
// gate's closing reaches nobody.
template <class Response>
class awaitable_response_context final : public asyncapi2::raw_response_context {
public:
	explicit awaitable_response_context(std::shared_ptr<call_gate> gate = nullptr)
		: gate_(gate ? std::move(gate) : std::make_shared<call_gate>())
	{
	}

	void resolve(google::protobuf::Message &&message) override
	{
		auto *typed = dynamic_cast<Response *>(&message);
		{
			std::lock_guard lock(gate_->mutex);
			if (typed) {
				result_.response = std::move(*typed);
				result_.error.reset();
			} else {
				result_.error = QARN_RET(FAIL, "incorrect response type: %s", message.GetTypeName());
			}
			ready_ = true;
		}
		gate_->changed.notify_all();
	}
	void reject(const std::string &text) override
	{
		{
			std::lock_guard lock(gate_->mutex);
			result_.error = qarn_make_ret(FAIL, QARN_FFL, text);
			ready_ = true;
		}
		gate_->changed.notify_all();
	}

	// Until the answer, the deadline (on the monotonic clock) or the
	// gate's closing, whichever comes first.
	call_outcome<Response> await(const call_deadline &deadline)
	{
		std::unique_lock lock(gate_->mutex);
		const auto done = [this] { return ready_ || gate_->closed_locked(); };
		if (!deadline.end)
			gate_->changed.wait(lock, done);
		else if (!gate_->changed.wait_until(lock, *deadline.end, done)) {
			QARN_LOG(LOG_SDK, log_severity::ERROR).append_cstr("Request timed out");
			return {Response{}, qarn_make_ret(FAIL_TIMEOUT, QARN_FFL, "Request timed out")};
		}
		if (!ready_)
			return {Response{}, qarn_make_ret(FAIL_SHUTTING_DOWN, QARN_FFL, "The player is shutting down")};
		ready_ = false;
		call_outcome<Response> taken = std::move(result_);
		result_ = {};
		return taken;
	}
	// The answer if one has arrived.
	std::optional<call_outcome<Response>> take()
	{
		std::lock_guard lock(gate_->mutex);
		if (!ready_)
			return std::nullopt;
		ready_ = false;
		return std::move(result_);
	}

private:
	const std::shared_ptr<call_gate> gate_;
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
				     const call_deadline &deadline)
{
	if (app.get_loop().is_executing_thread())
		return {Response{}, qarn_make_ret(FAIL_UNSUPPORTED, QARN_FFL,
						  "Can't run call_blocking from the executing thread.")};
	if (deadline.gate && deadline.gate->is_closed())
		return {Response{}, qarn_make_ret(FAIL_SHUTTING_DOWN, QARN_FFL, "The player is shutting down")};
	auto context = std::make_shared<awaitable_response_context<Response>>(deadline.gate);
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
	call_outcome<Response> outcome = context->await(deadline);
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
