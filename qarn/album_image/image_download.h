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
// time-out.
request_ptr make_image_request(std::string_view address);

// The result of a finished download as the fetch paths see it: the request
// layer's failure, FAIL_UNAVAILABLE with unavailable_text for an empty body,
// FAIL_IMAGE_FETCH for a reply whose content type is no image or whose body
// is larger than ALBUM_IMAGE_MAX_BYTES.
[[nodiscard]] ret_t judge_image_reply(const qarn_request &request, const qarn_track_id &track, ret_t result,
				      const char *unavailable_text);

// image_jpeg for "image/jpeg", else unknown (with a WARN record).
content_type_t lookup_content_type(const qarn_request &request);

} // namespace qarn
