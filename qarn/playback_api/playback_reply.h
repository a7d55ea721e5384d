#pragma once

// The ends of one operation of the playback service: a reply read into its
// message under the operation's field, or any reply taken as success, and
// failures handed on unchanged. A reply that does not read is logged with
// its text and reported as FAIL_BAD_DATA "Unable to deserialize response in
// <operation>"; nothing of it reaches the success function.
// Threads: the handlers run where the operation runner calls them (the
// application loop).

#include "qarn/graphql/graphql_client.h"
#include "qarn/graphql/json_field.h"
#include "qarn/log/log_tags.h"

#include <functional>
#include <string>
#include <utility>

namespace qarn {

using playback_on_error = std::function<void(ret_t)>;
using playback_on_done = std::function<void()>;
template <typename Reply>
using playback_on_reply = std::function<void(Reply)>;

// The failure, to on_error and back to the runner.
graphql_on_error forward_failure(playback_on_error on_error);
// Any data is success: the reply's content is not looked at.
graphql_on_data on_any_data(playback_on_done on_success);
ret_t unreadable_reply(const json_parse_error &error, const char *operation, const playback_on_error &on_error);

template <typename Reply>
graphql_on_data read_reply(const char *field, const char *operation, playback_on_reply<Reply> on_success,
			   playback_on_error on_error, qarn_ffl ffl)
{
	return [=, on_success = std::move(on_success), on_error = std::move(on_error)](qarn_promise *,
										      nlohmann::json data) -> ret_t {
		json_field<Reply> reply = get_json_field<Reply>(data, ffl, {field});
		if (!reply)
			return unreadable_reply(reply.error(), operation, on_error);
		on_success(std::move(reply).value());
		return {};
	};
}

} // namespace qarn
