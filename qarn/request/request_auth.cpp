/*
 * Turns a path format and one outside argument into a ready auth-host request; the unexpanded
 * format becomes path_pattern, so metrics group calls whatever the argument.
 */
#include "qarn/request/request_auth.h"

#include "qarn/config.h"
#include "qarn/service_hosts.h"
#include "util/string.h"

#include <fmt/printf.h>

namespace qarn {

qarn_request_auth::qarn_request_auth(const qarn_config &config, const char *path_format, const std::string &argument)
{
	req.url = http::url(get_host_url(config, HOST_AUTH) + fmt::sprintf(path_format, percent_encode(argument)));
	req.path_pattern = path_format;
	req.host_kind = HOST_AUTH;
}

} // namespace qarn
