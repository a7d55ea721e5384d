/*
 * Points a request at a formatted path on the API host.
 */
#include "qarn/graphql/request_tesselmark_api.h"

#include "qarn/config.h"
#include "qarn/service_hosts.h"

namespace qarn {

void qarn_request_tesselmark_api::set_endpoint(const qarn_config &config, std::string path)
{
	req.url = http::url(get_host_url(config, HOST_API) + path);
	// Moved only now, since the URL above needed it.
	req.path_pattern = std::move(path);
	req.host_kind = HOST_API;
}

} // namespace qarn
