#pragma once

#include "qarn/module.h"
#include "qarn/track/content_type.h"
#include "qarn/track/track_id.h"

#include <absl/functional/any_invocable.h>

#include <string>

namespace qarn {

// Receives an album image: the result, its stored content type and its
// bytes (those read so far on a failed read).
using album_image_callback = absl::AnyInvocable<void(const ret_t &result, content_type_t type, std::string bytes)>;

// The album-image module (id 26) as the state services, the metadata calls
// and the web interface reach it. Application thread only; each callback is
// called exactly once, inside the call for a refusal or later on the loop.
class qarn_fetch_album_image_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_FETCH_ALBUM_IMAGE;
	using qarn_module_instance::qarn_module_instance;

	// The stored image of a track whose image is recorded as downloaded.
	virtual void read_diskcache_album_image(const qarn_track_id &track, album_image_callback callback) = 0;
	// The image from the cache when there is one, else downloaded (and
	// stored while "download_images" is on) before the callback.
	virtual void fetch_album_image_for_track_on_demand(const qarn_track_id &track,
							   album_image_callback callback) = 0;
	// Starts the download of the image into the cache; the outcome is
	// announced by ALBUM_IMAGE_FETCHED or ALBUM_IMAGE_FETCHED_FAILED.
	[[nodiscard]] virtual ret_t fetch_album_image_for_track(const qarn_track_id &track) = 0;
};

} // namespace qarn
