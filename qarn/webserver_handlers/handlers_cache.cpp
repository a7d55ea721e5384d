// A track's cache files and its album image from the cache.

#include "qarn/album_image/fetch_album_image_interface.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/webserver_handlers/handlers.h"
#include "util/json.h"
#include "util/string.h"

#include <json-c/json_object.h>

namespace qarn {

ret_t qarn_webserver_handlers::diskcache_track(const request_ptr_t &request)
{
	const qarn_track_id id(request->matches.size() > 1 ? request->matches[1] : std::string());
	json_ptr status = peers_.diskcache != nullptr ? peers_.diskcache->track_status(id) : json_ptr();
	json_ptr out(json_object_new_array());
	for (size_t i = 0; status && json_is_array(status.get()) && i < json_object_array_length(status.get()); ++i)
		json_object_array_add(out.get(), json_object_get(json_object_array_get_idx(status.get(), i)));
	return request->json_reply(200, out.get());
}

ret_t qarn_webserver_handlers::get_album_image(const request_ptr_t &request)
{
	if (peers_.album_images == nullptr)
		return request->buffer_reply(404, "Image not found", "text/html");
	const qarn_track_id id(request->matches.size() > 1 ? request->matches[1] : std::string());
	peers_.album_images->read_diskcache_album_image(id, [request](const ret_t &result, content_type_t, std::string bytes) {
		ret_t replied;
		if (ret_has_code(result, FAIL_IMAGE_FETCH))
			replied = request->buffer_reply(404, "Image not found", "text/html");
		else if (result)
			replied = request->buffer_reply(500, html_escape(ret_to_string(result)), "text/html");
		else
			replied = request->buffer_reply(200, bytes, "image/jpeg");
		QARN_LOG_FAILURE(replied, LOG_CORVO, log_severity::ERROR);
	});
	return {};
}

} // namespace qarn
