#pragma once

// The two ways a state service's non-streaming method answers: a change or
// an action with its empty response, and a reader's lazy initialisation.

#include "corvo-state/service.h"
#include "util/ret_value.h"

namespace corvo_state {

// Resolves with the empty response, or rejects with the failure's text.
template <class Response>
asyncapi2::lifetime answer(const qarn::ret_t &result, const asyncapi2::response_context<Response> &context)
{
	if (result)
		context.reject(qarn::ret_to_string(result));
	else
		context.resolve(Response{});
	return {};
}

// False, after rejecting, when the initialisation failed.
template <class Response>
bool initialised_or_reject(const qarn::ret_t &initialised, const asyncapi2::response_context<Response> &context)
{
	if (!initialised)
		return true;
	context.reject(qarn::ret_to_string(initialised));
	return false;
}

} // namespace corvo_state
