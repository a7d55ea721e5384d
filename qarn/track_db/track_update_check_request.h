#pragma once

// The request with which the track database asks the content service whether
// the audio it stored for a track is still the current one: a request to the
// service's own API, addressed to the content host by a path format, with
// the two hooks the update check puts on it.

#include "qarn/request/request.h"

#include <memory>
#include <string>
#include <string_view>

namespace qarn {

class qarn_config;

// A request about one track to the content service, which may redirect it to
// the host that holds the audio. The request layer sends the bearer token to
// the content host only: a followed redirect goes out without it.
struct qarn_request_track_redirect final : qarn_request_qarn {
	qarn_request_track_redirect() = default;
};

// The path format with each "%s" filled by the next text in order and "%%"
// written as "%"; a "%s" beyond the third stays as it is. The texts go in
// unchanged: a caller with outside text encodes it first.
std::string fill_path_format(std::string_view format, std::string_view text1, std::string_view text2,
			     std::string_view text3);

// A request for the content service's base URL (get_host_url of HOST_CONTENT)
// followed by the filled path format, keeping the format as the URL template.
std::shared_ptr<qarn_request_track_redirect> make_track_redirect_request(const qarn_config &config,
									 std::string_view path_format,
									 std::string_view text1,
									 std::string_view text2,
									 std::string_view text3);

// After a redirect the next hop goes out without "accept" and with
// "If-None-Match" holding etag again.
request_redirect_fn update_check_redirect_hook(std::string etag);

// Takes every body byte offered and keeps none: the check wants the status
// and the headers only.
request_data_fn update_check_body_hook();

} // namespace qarn
