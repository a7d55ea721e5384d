#pragma once

// The frame every state service shares: a service answers a call addressed
// by method index through a reply channel, and returns a lifetime token that
// the caller holds for as long as a streamed answer should continue.
// Threads: services are called on the application thread; a reply channel
// may be waited on by another thread and locks for itself.

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace asyncapi2 {

// Empty: the call holds nothing alive.
using lifetime = std::shared_ptr<void>;

// A token whose last release runs fn once, on the releasing thread.
lifetime on_cancel(std::function<void()> fn);
// A non-empty token whose release does nothing.
lifetime empty_lifetime();

struct method_info {
	uint32_t index;
	const char *name;
	uint32_t server_streaming;
};

struct service_info {
	const char *name;
	const method_info *methods;
	uint32_t method_count;
};

// The serving side of one call: one response, a stream of them, or a
// rejection text. Always held by a shared pointer.
class raw_response_context {
public:
	virtual ~raw_response_context() = default;
	// The channel may take the message's contents; its type is the method's
	// response type.
	virtual void resolve(google::protobuf::Message &&response) = 0;
	virtual void reject(const std::string &text) = 0;
};

template <class Response>
class response_context {
public:
	explicit response_context(std::shared_ptr<raw_response_context> raw) : raw_(std::move(raw)) {}

	void resolve(Response &&response) const { raw_->resolve(std::move(response)); }
	void reject(const std::string &text) const { raw_->reject(text); }

private:
	std::shared_ptr<raw_response_context> raw_;
};

class service {
public:
	virtual ~service() = default;
	// Answers through context; never throws on bad input.
	virtual lifetime call(uint32_t method_index, const std::string &request,
			      std::shared_ptr<raw_response_context> context) = 0;
	virtual const service_info &info() const = 0;
};

// A generated base's method table is a list of method_info and, beside it,
// one dispatch per entry: it parses the bytes into the method's request and
// calls the typed operation.
template <class Base>
using dispatch_fn = lifetime (*)(Base &, const std::string &, std::shared_ptr<raw_response_context>);

template <class Base, class Request, class Response, lifetime (Base::*Op)(Request &&, response_context<Response>)>
lifetime dispatch_parsed(Base &base, const std::string &bytes, std::shared_ptr<raw_response_context> context)
{
	Request request;
	if (!request.ParseFromString(bytes)) {
		context->reject("unable to parse payload");
		return {};
	}
	return (base.*Op)(std::move(request), response_context<Response>(std::move(context)));
}

// service::call over a method table.
template <class Base, size_t N>
lifetime dispatch_call(Base &base, const method_info (&methods)[N], const dispatch_fn<Base> (&dispatch)[N],
		       const char *no_such_method, uint32_t index, const std::string &bytes,
		       std::shared_ptr<raw_response_context> context)
{
	for (size_t i = 0; i < N; ++i)
		if (methods[i].index == index)
			return dispatch[i](base, bytes, std::move(context));
	context->reject(no_such_method);
	return {};
}

} // namespace asyncapi2
