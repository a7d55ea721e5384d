#pragma once

// The client of the playback service's control endpoint ("/api/control"):
// registers this device as a playback client of its sound zone (its id and
// playback token) and moves the zone's playback to a client. It keeps
// nothing between operations and reads the host setting afresh for each;
// the device's own access token goes with every request.
// Threads: application loop only; each operation ends later in exactly one
// of its functions, on that loop.

#include "qarn/graphql/graphql_client.h"
#include "qarn/playback_api/client_info.h"
#include "qarn/playback_api/playback_reply.h"
#include "qarn/util/jwt.h"

#include <string>

namespace qarn {

class qarn_control_client : public qarn_graphql_client {
public:
	struct create_playback_client_response {
		std::string id;
		// Not valid when the text does not decode; passed on as it is.
		qarn_jwt_token token;
	};

	explicit qarn_control_client(qarn_graphql_client_context context) : qarn_graphql_client(context) {}

	// The challenge goes to the service as given; it is never logged.
	virtual void create_playback_client(const std::string &sound_zone_id, const qarn_client_info &info,
					    const std::string &challenge,
					    playback_on_reply<create_playback_client_response> on_success,
					    playback_on_error on_error, const qarn_ffl &ffl);
	// Whatever the reply's status says, a reply with data is success.
	virtual void transfer_playback(const std::string &sound_zone_id, const std::string &client_id,
				       playback_on_done on_success, playback_on_error on_error, const qarn_ffl &ffl);

protected:
	request_ptr create_request() override;
};

void from_json(const nlohmann::json &in, qarn_control_client::create_playback_client_response &reply);

} // namespace qarn
