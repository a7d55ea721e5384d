#include "qarn/playback_api/playback_reply.h"

namespace qarn {

graphql_on_error forward_failure(playback_on_error on_error)
{
	return [on_error = std::move(on_error)](qarn_promise *, ret_t failure) -> ret_t {
		on_error(failure);
		return failure;
	};
}

graphql_on_data on_any_data(playback_on_done on_success)
{
	return [on_success = std::move(on_success)](qarn_promise *, nlohmann::json) -> ret_t {
		on_success();
		return {};
	};
}

ret_t unreadable_reply(const json_parse_error &error, const char *operation, const playback_on_error &on_error)
{
	error.log(LOG_GRAPHQL);
	ret_t failed = QARN_RET(FAIL_BAD_DATA, "Unable to deserialize response in %s", operation);
	on_error(failed);
	return failed;
}

} // namespace qarn
