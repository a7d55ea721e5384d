#include "qarn/playback_api/control_client.h"

#include "qarn/interfaces/session_interface.h"
#include "qarn/playback_api/playback_documents.h"
#include "qarn/playback_api/playback_endpoint.h"
#include "util/thread_role.h"

namespace qarn {

void from_json(const nlohmann::json &in, qarn_control_client::create_playback_client_response &reply)
{
	std::string id = in.at("id").get<std::string>();
	reply.token = qarn_jwt_token(in.at("token").get<std::string>());
	reply.id = std::move(id);
}

request_ptr qarn_control_client::create_request()
{
	if (context().session == nullptr)
		return nullptr;
	return make_control_request(context().session->get_config());
}

void qarn_control_client::create_playback_client(const std::string &sound_zone_id, const qarn_client_info &info,
						 const std::string &challenge,
						 playback_on_reply<create_playback_client_response> on_success,
						 playback_on_error on_error, const qarn_ffl &ffl)
{
	QARN_ASSERT_APPLICATION_THREAD();
	qarn_graphql_operation_options options;
	nlohmann::json variables = {{"soundZoneId", sound_zone_id}, {"clientInfo", info}, {"challenge", challenge}};
	perform_graphql_operation(nullptr, playback_documents::get().create_playback_client, "CreatePlaybackClient",
				  std::move(variables), options,
				  read_reply<create_playback_client_response>("createPlaybackClient",
									      "acquire_playback_token",
									      std::move(on_success), on_error,
									      QARN_FFL_TAG("create_playback_client response")),
				  forward_failure(on_error), ffl);
}

void qarn_control_client::transfer_playback(const std::string &sound_zone_id, const std::string &client_id,
					    playback_on_done on_success, playback_on_error on_error, const qarn_ffl &ffl)
{
	QARN_ASSERT_APPLICATION_THREAD();
	qarn_graphql_operation_options options;
	perform_graphql_operation(nullptr, playback_documents::get().transfer_playback, "TransferPlayback",
				  {{"soundZoneId", sound_zone_id}, {"clientId", client_id}}, options,
				  on_any_data(std::move(on_success)), forward_failure(std::move(on_error)), ffl);
}

} // namespace qarn
