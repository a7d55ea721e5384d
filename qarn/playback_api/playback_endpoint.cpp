#include "qarn/playback_api/playback_endpoint.h"

#include "qarn/service_hosts.h"

#include <memory>
#include <string>

namespace qarn {

http::url playback_service_url(const qarn_config &config, std::string_view path)
{
	std::string base = get_host_url(config, HOST_VESK);
	if (const size_t fragment = base.find('#'); fragment != std::string::npos)
		base.resize(fragment);
	http::url url(base);
	url.path += path;
	return url;
}

namespace {

request_ptr aimed_at(request_ptr request, const qarn_config &config, std::string_view path)
{
	request->req.url = playback_service_url(config, path);
	request->req.path_pattern = std::string(path);
	request->req.host_kind = HOST_VESK;
	return request;
}

} // namespace

request_ptr make_control_request(const qarn_config &config)
{
	return aimed_at(std::make_shared<qarn_request_qarn>(), config, CONTROL_PATH);
}

request_ptr make_playback_request(const qarn_config &config)
{
	return aimed_at(std::make_shared<qarn_request>(), config, PLAYBACK_PATH);
}

} // namespace qarn
