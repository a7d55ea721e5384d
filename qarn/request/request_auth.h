#pragma once

#include "qarn/request/request.h"

#include <string>

namespace qarn {

class qarn_config;

// A request to the back end's auth host: its base URL (its "auth_host"
// setting, else the built-in one) followed by the path made of path_format
// and its one text argument, which goes in percent-encoded so that an id
// from outside cannot change the path. Sent with the player's bearer token
// and API version; counts against the auth host's share of the request
// layer's error limits.
struct qarn_request_auth : qarn_request_qarn {
	qarn_request_auth(const qarn_config &config, const char *path_format, const std::string &argument);
};

} // namespace qarn
