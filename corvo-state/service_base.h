#pragma once

// The second base of every state service: its subscription registry, its
// lazily run initialisation, and the application listener that hands it
// each event.
// Threads: the application thread (events, calls and subscriptions); the
// registry locks for itself. The application outlives the service, whose
// destructor takes its listener back; its listener is named by the kind of
// service, so an application holds one service of each kind at a time.

#include "corvo-state/service.h"
#include "corvo-state/state_notifications.h"
#include "qarn/event.h"
#include "util/ret_value.h"

#include <fmt/printf.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qarn {
class qarn_application;
}

namespace corvo_state {

class service_base {
public:
	// app may be null: no listener is registered (a service driven by hand).
	service_base(StateType type, qarn::qarn_application *app);
	virtual ~service_base();
	service_base(const service_base &) = delete;
	service_base &operator=(const service_base &) = delete;

	// Collects the states an event changed and notifies them once.
	[[nodiscard]] virtual qarn::ret_t on_event(const qarn::qarn_event &event);
	// Brings the caches to the point where build_state and the readers can
	// answer; runs until it first succeeds.
	[[nodiscard]] virtual qarn::ret_t init() = 0;
	// The requested states of the service's initial state, ALL meaning all.
	virtual std::unique_ptr<state_result> build_state(const std::set<int32_t> &states) = 0;

	// The streaming method of every service: the current value of the
	// requested states at once, then each change, until the token goes.
	template <class Request, class Response>
	asyncapi2::lifetime subscribe(const Request &request, const asyncapi2::response_context<Response> &context);

	state_notifications &notifications() noexcept { return *notifications_; }
	bool is_initialised() const noexcept { return initialised_; }

protected:
	// init unless it already succeeded once.
	[[nodiscard]] qarn::ret_t ensure_initialised();

	qarn::qarn_application *const app_;

private:
	asyncapi2::lifetime finish_subscribe(uint64_t id, const std::vector<int32_t> &states,
					     const std::string &expected,
					     const std::function<void(const google::protobuf::Message &)> &first,
					     const std::function<void(const std::string &)> &reject);

	std::shared_ptr<state_notifications> notifications_;
	std::string listener_name_;
	bool initialised_ = false;
};

template <class Request, class Response>
asyncapi2::lifetime service_base::subscribe(const Request &request,
					    const asyncapi2::response_context<Response> &context)
{
	static const std::string expected = Response::descriptor()->full_name();
	auto deliver = [context](const google::protobuf::Message &message) {
		Response response;
		response.CopyFrom(message);
		context.resolve(std::move(response));
	};
	auto callback = [deliver, context](const google::protobuf::Message *message) {
		const std::string &name = message->GetDescriptor()->full_name();
		if (name != expected) {
			context.reject(fmt::sprintf("incorrect response type: %s, expected: %s", name, expected));
			return;
		}
		deliver(*message);
	};
	const std::vector<int32_t> states(request.subs().begin(), request.subs().end());
	uint64_t id = 0;
	if (qarn::ret_t failed = notifications_->subscribe(states, callback, id)) {
		context.reject(qarn::ret_to_string(failed));
		return {};
	}
	return finish_subscribe(id, states, expected, deliver,
				[context](const std::string &text) { context.reject(text); });
}

} // namespace corvo_state
