#pragma once

// What every album-image download has in common: the request, and how its
// reply is judged before anything is stored. Image addresses come from
// catalogue replies, so only https is fetched (the request layer refuses a
// redirect off https), no credential is sent, and a reply that is no image or is too large is
// refused.

#include "qarn/request/request.h"
#include "qarn/track/content_type.h"
#include "qarn/track/track_id.h"

#include <cstddef>
#include <string_view>

namespace qarn {

// Larger replies are refused: an album cover is far smaller.
constexpr size_t ALBUM_IMAGE_MAX_BYTES = 4 * 1024 * 1024;

// FAIL_IMAGE_FETCH for an address that is not https.
[[nodiscard]] ret_t check_image_address(std::string_view address);

// A plain GET without authentication that follows redirects, with a 10 s
// time-out. The image streams into body; a body growing beyond
// ALBUM_IMAGE_MAX_BYTES ends the download with FAIL_IMAGE_FETCH at once.
struct image_request final : qarn_request {
	explicit image_request(std::string_view address);

	std::string body;
};

using image_request_ptr = std::shared_ptr<image_request>;

// The result of a finished download as the fetch paths see it: the request
// layer's failure, FAIL_UNAVAILABLE with unavailable_text for an empty body,
// FAIL_IMAGE_FETCH for a reply whose content type is no image.
[[nodiscard]] ret_t judge_image_reply(const image_request &request, const qarn_track_id &track, ret_t result,
				      const char *unavailable_text);

// image_jpeg for "image/jpeg", else unknown (with a WARN record).
content_type_t lookup_content_type(const qarn_request &request);

} // namespace qarn
