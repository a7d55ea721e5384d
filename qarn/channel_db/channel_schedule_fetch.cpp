// The schedule channel's own fetch: the task body that asks the catalogue
// for the schedule and applies the reply.

#include "qarn/channel_db/channel_schedule.h"
#include "qarn/channel_db/channel_peers.h"
#include "qarn/graphql/api_graphql_client.h"
#include "qarn/interfaces/auth_interface.h"
#include "util/json.h"
#include "util/thread_role.h"

namespace qarn {

ret_t qarn_channel_schedule::request_schedule(qarn_promise *promise)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers->auth == nullptr || !peers->auth->is_paired())
		return QARN_RET(FAIL_UNAVAILABLE, "Device not paired");
	if (!peers->auth->get_qarn_access_token())
		return qarn_make_ret(FAIL_MISS_DATA, QARN_FFL);
	if (app == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No catalogue client");
	// The client keeps nothing between operations, nor does an operation
	// need it once started.
	qarn_api_graphql_client graphql(peers->graphql);
	// The reply is applied to this object even when the store dropped it
	// meanwhile: the callback holds it.
	auto self = shared_from_this();
	graphql.query_schedule(
		promise, id,
		[self](qarn_promise *, nlohmann::json data) {
			json_ptr converted = nlohmann_to_json_c(data);
			return self->load_json(converted.get(), qarn_now());
		},
		[](qarn_promise *, ret_t failure) { return failure; }, "request_schedule_" + id,
		qarn_ffl{"channel_schedule", "request_schedule", __LINE__, nullptr});
	return {};
}

} // namespace qarn
