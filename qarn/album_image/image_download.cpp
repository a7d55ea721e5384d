/*
 * Sets up the download of an album image and judges the reply. An address is checked first, then
 * image_request collects the body under a size limit, and judge_image_reply decides whether the
 * result may be used. lookup_content_type then gives the type to record for it.
 */
#include "qarn/album_image/image_download.h"

#include "qarn/log/log.h"

#include <string>

namespace qarn {
namespace {

// The media type without parameters, in lower case.
std::string media_type(std::string_view header)
{
	// Without a ';' find gives npos and the whole header is taken. "Image/JPEG ; q=1" is cut to
	// "Image/JPEG ", loses the space and ends as "image/jpeg".
	std::string type(header.substr(0, header.find(';')));
	while (!type.empty() && type.back() == ' ')
		type.pop_back();
	// tolower is undefined for negative values, hence the cast to unsigned char.
	for (char &c : type)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return type;
}

// The pointer refers into the request's headers and is valid only while they are unchanged; null
// when the header is absent.
const std::string *reply_header(const qarn_request &request, const char *name)
{
	const auto found = request.resp.response_headers.find(name);
	return found == request.resp.response_headers.end() ? nullptr : &found->second;
}

} // namespace

ret_t check_image_address(std::string_view address)
{
	if (address.starts_with("https://") && address.size() > 8)
		return {};
	return QARN_RET(FAIL_IMAGE_FETCH, "Album image address is not https: '%s'", std::string(address));
}

image_request::image_request(std::string_view address) : qarn_request(address)
{
	req.flags |= REQUEST_FLAG_FOLLOW_REDIRECTS;
	req.timeout = 10 * NS_PER_SEC;
	// Only the bytes of a 2xx reply come here; the callback lives in this
	// request, so the request it is handed is this one.
	req.data_callback = [](const request_ptr &self, const char *data, size_t size, request_consume_fn consume) {
		std::string &body = static_cast<image_request &>(*self).body;
		// Tested before appending, so body never exceeds the limit; exactly 4194304 bytes still
		// pass.
		if (body.size() + size > ALBUM_IMAGE_MAX_BYTES) {
			consume(QARN_RET(FAIL_IMAGE_FETCH, "Refusing album image from %s: more than %zu bytes",
					 self->req.url.host, ALBUM_IMAGE_MAX_BYTES),
				0);
			return;
		}
		body.append(data, size);
		consume(nullptr, size);
	};
}

// The transfer result comes first, since a failed download may leave a partial body. A reply
// without a content-type header is accepted.
ret_t judge_image_reply(const image_request &request, const qarn_track_id &track, ret_t result,
			const char *unavailable_text)
{
	if (result)
		return result;
	if (request.body.empty()) {
		QARN_LOG(LOG_ALBUM_IMAGE, log_severity::NOTICE)
			.append_cstr("Failed to fetch image for ")
			.append_kv({"track_id", std::string(track.c_str())})
			.append_cstr(" since linked image is unavailable");
		return QARN_RET(FAIL_UNAVAILABLE, unavailable_text, track.c_str());
	}
	if (const std::string *type = reply_header(request, "content-type")) {
		if (!media_type(*type).starts_with("image/"))
			return QARN_RET(FAIL_IMAGE_FETCH, "Refusing album image of %s: content type '%s' is no image",
					track.c_str(), *type);
	}
	return {};
}

// A type that does not map to JPEG, or a missing header, gives UNKNOWN and a warning, not a
// failure.
content_type_t lookup_content_type(const qarn_request &request)
{
	const std::string *header = reply_header(request, "content-type");
	const std::string text = header != nullptr ? *header : "unknown";
	if (content_type_from_mime(text) == content_type_t::IMAGE_JPEG)
		return content_type_t::IMAGE_JPEG;
	QARN_LOG(LOG_ALBUM_IMAGE, log_severity::WARN)
		.append_string(fmt::sprintf("unexpected file type %s, defaulting to unknown", text));
	return content_type_t::UNKNOWN;
}

} // namespace qarn
