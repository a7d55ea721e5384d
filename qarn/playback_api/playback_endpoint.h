#pragma once

// Where the playback service is: its base URL (the "vesk_host" setting,
// which like every host setting must be https, else the built-in one) with
// an endpoint path appended to the base's own path. A query of the base
// stays the query and a fragment is dropped, so the path never lands
// inside either.
// Threads: reads the configuration on the caller's thread.

#include "qarn/http/url.h"
#include "qarn/request/request.h"

#include <string_view>

namespace qarn {

class qarn_config;

inline constexpr std::string_view PLAYBACK_PATH = "/api/playback";
inline constexpr std::string_view PLAYBACK_WS_PATH = "/api/playback/ws";
inline constexpr std::string_view CONTROL_PATH = "/api/control";

http::url playback_service_url(const qarn_config &config, std::string_view path);

// The control endpoint: the device's own access token goes with it.
request_ptr make_control_request(const qarn_config &config);
// The playback endpoint: no credentials of its own; the caller's playback
// token goes as the operation's bearer token.
request_ptr make_playback_request(const qarn_config &config);

} // namespace qarn
