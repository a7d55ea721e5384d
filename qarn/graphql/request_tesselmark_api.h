#pragma once

#include "qarn/request/request.h"

#include <fmt/printf.h>

#include <string>

namespace qarn {

class qarn_config;

// A request to the back end's GraphQL API: the API host's base URL (its
// "api_host" setting, else the built-in one) followed by the formatted path,
// with the bearer token of the player's own API requests and the API's share
// of the request layer's error limits.
struct qarn_request_tesselmark_api : qarn_request_qarn {
	template <typename... Args>
	qarn_request_tesselmark_api(const qarn_config &config, const char *path_format, const Args &...args)
	{
		set_endpoint(config, fmt::sprintf(path_format, args...));
	}

private:
	void set_endpoint(const qarn_config &config, std::string path);
};

} // namespace qarn
