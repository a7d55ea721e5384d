#pragma once

// One request of the push channel: its id, the message, the completion run
// at most once, and why it ended without an acknowledgement.
// Threads: application loop only.

#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

#include <memory>
#include <string>

namespace qarn {

class qarn_pusher_client;
struct qarn_push_request;

// Receives the client, the finished request and the reply (none when the
// request expired or was cleared); its result is only logged.
using push_completion = absl::AnyInvocable<ret_t(qarn_pusher_client &, qarn_push_request &, json_object *reply)>;

struct qarn_push_request {
	// "<session id>:<count as 8 hex digits>".
	std::string id;
	json_ptr json;
	push_completion callback;
	time_point_ns created_at = 0;
	bool acked = false;
	// Set just before the callback of a request that was not acknowledged.
	std::string status;
};

using push_request_ptr = std::unique_ptr<qarn_push_request>;

// A copy of a message for logs and views: the value of "Token" (the access
// token of an "Authorize") replaced, so no copy that leaves the send path
// carries it.
json_ptr redacted_copy(json_object *message);
std::string redacted_text(json_object *message);

} // namespace qarn
