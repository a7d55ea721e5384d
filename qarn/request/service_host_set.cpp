/*
 * Compares a host name with the host of each service URL, which is read from the configuration
 * again on every call.
 */
#include "qarn/request/service_host_set.h"

#include "qarn/config.h"
#include "qarn/service_hosts.h"
#include "qarn/http/url.h"

#include <strings.h>

namespace qarn {

bool config_service_hosts::is_service_host(const std::string &host) const
{
	// Otherwise an empty host would match a service URL that parses to no host.
	if (host.empty())
		return false;
	for (int32_t kind = 1; kind <= HOST_KIND_COUNT; ++kind) {
		const http::url service(get_host_url(config_, static_cast<host_t>(kind)));
		// Host names compare without regard to case.
		if (service.host.size() == host.size() && strcasecmp(service.host.c_str(), host.c_str()) == 0)
			return true;
	}
	return false;
}

} // namespace qarn
