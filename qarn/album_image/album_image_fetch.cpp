// The two fetches other parts of the player ask for: one image on demand
// for the host, answered through a callback, and one download into the
// cache whose outcome is announced by events.

#include "qarn/album_image/fetch_album_image.h"

#include "qarn/album_image/image_download.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"
#include "util/thread_role.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

// IMAGE_DOWNLOADED, IMAGE_DOWNLOADING and "ImgFail": a track with any of
// them is answered from the cache or left alone.
constexpr uint64_t IMAGE_STATE_MASK =
	track_flag::IMAGE_DOWNLOADED | track_flag::IMAGE_DOWNLOADING | track_flag::IMG_FAIL;

// Called before the reply is judged, so the status is the request promise's own result, and
// data_size counts the body even of a reply that is then refused.
void log_done(const qarn_track_id &track, const ret_t &result, const image_request &request)
{
	QARN_LOG(LOG_ALBUM_IMAGE, log_severity::INFO)
		.append_cstr("fetch_album_image_for_track done, track: ")
		.append_kv({"uri", std::string(track.c_str())})
		.append_cstr(" status: ")
		.append_kv({"ret_string", ret_to_string(result)})
		.append_cstr(" data_size: ")
		.append_kv({"data_size", static_cast<int64_t>(request.body.size())});
}

// A 4xx reply marks the image as failed; any other outcome clears the mark.
void update_download_flags(qarn_track_db_interface &track_db, const qarn_track_id &track, int32_t status)
{
	// A 404 sets IMG_FAIL: fetch_album_image_for_track then leaves the track alone and the
	// on-demand fetch only looks in the cache. A 503 clears both flags, which lets a later call
	// try again.
	const bool client_error = status >= 400 && status <= 499;
	const uint64_t set = client_error ? track_flag::IMG_FAIL : 0;
	const uint64_t clear = client_error ? track_flag::IMAGE_DOWNLOADING
					    : track_flag::IMAGE_DOWNLOADING | track_flag::IMG_FAIL;
	// A ret_t tests true when it carries a failure. It can only be logged here, since the function
	// returns nothing.
	if (ret_t r = track_db.change_flags(track, set, clear, QARN_FFL))
		QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
}

// The two fetches use this differently: when it is off, fetch_album_image_for_track does nothing,
// while the on-demand fetch still downloads but keeps nothing.
bool download_images(qarn_session_interface *session)
{
	return session->get_config().get_bool("download_images", nullptr, true);
}

} // namespace

// The callback may run before this function returns, as it does when a check fails, so a caller
// must have its own state ready before calling.
void qarn_fetch_album_image::fetch_album_image_for_track_on_demand(const qarn_track_id &track,
								   album_image_callback callback)
{
	const bool keep = download_images(session_);
	if (content_provider() == 0) {
		callback(QARN_RET(FAIL, "No engine set"), content_type_t::UNKNOWN, {});
		return;
	}
	if (track_db_ == nullptr || request_manager_ == nullptr) {
		callback(QARN_RET(FAIL_MISS_DATA, "No track database or request manager"), content_type_t::UNKNOWN, {});
		return;
	}
	// Only an image that is kept needs a writable database, because its flags change; without keep
	// the fetch goes on.
	if (keep && track_db_->is_read_only()) {
		callback(QARN_RET(FAIL_UNAVAILABLE, "Track DB is read-only, cannot fetch image"), content_type_t::UNKNOWN,
			 {});
		return;
	}
	qarn_track *record = nullptr;
	qarn_track_full full;
	ret_t found = track_db_->get(track, &record);
	if (!found)
		found = track_db_->load_track_full(record, full);
	if (found) {
		callback(found, content_type_t::UNKNOWN, {});
		return;
	}
	// This also catches a track whose download is still running. If IMAGE_DOWNLOADED is not set,
	// the cache read answers FAIL_IMAGE_FETCH and no second request is started.
	if ((record->flags & IMAGE_STATE_MASK) != 0) {
		read_diskcache_album_image(track, std::move(callback));
		return;
	}
	const std::string address(full.images[0].get_url());
	if (ret_t refused = check_image_address(address)) {
		callback(refused, content_type_t::UNKNOWN, {});
		return;
	}
	// Set only after the address has passed, so a refused address leaves no IMAGE_DOWNLOADING
	// behind. While the flag stands, other fetches and prefetch passes do not pick this track.
	if (keep) {
		if (ret_t r = track_db_->change_flags(track, track_flag::IMAGE_DOWNLOADING, 0, QARN_FFL)) {
			callback(r, content_type_t::UNKNOWN, {});
			return;
		}
	}
	// Shared because the completion, and after it the callback of the cache write, read the reply
	// from it when this function has long returned.
	auto request = std::make_shared<image_request>(address);
	auto *root = new qarn_root_promise(
		[this, request, track_id = full.id, keep, callback = std::move(callback)](qarn_root_promise *,
											 const ret_t &done) mutable {
			log_done(track_id, done, *request);
			// Without keep no flag was set, and the database may be read-only, so there is nothing
			// to undo.
			if (keep)
				update_download_flags(*track_db_, track_id, request->resp.resp_code);
			ret_t result = judge_image_reply(*request, track_id, done,
							 "Failed fetching image for %s since the linked image is unavailable");
			if (result) {
				QARN_LOG_FAILURE(result, LOG_CORVO, log_severity::ERROR);
				callback(result, content_type_t::UNKNOWN, {});
				return;
			}
			const content_type_t type = lookup_content_type(*request);
			const std::string &body = request->body;
			if (!keep) {
				callback({}, type, body);
				return;
			}
			// The answer waits for the cache write. A failed write is answered with its error and
			// no bytes, even though the download succeeded.
			diskcache_write_image(track_id, static_cast<int32_t>(body.size()), type, body,
					      [type, request, callback = std::move(callback)](const ret_t &written) mutable {
						      if (written)
							      callback(written, content_type_t::UNKNOWN, {});
						      else
							      callback({}, type, request->body);
					      });
		},
		QARN_FFL);
	root->resolve(request_manager_->perform_promise(request, root, QARN_FFL));
}

// Success is returned both when a download was started and when there was nothing to do, so it
// does not mean that the image is in the cache. A failure after the start is announced by
// fire_failed.
ret_t qarn_fetch_album_image::fetch_album_image_for_track(const qarn_track_id &track)
{
	QARN_ASSERT_APPLICATION_THREAD();
	QARN_LOG(LOG_ALBUM_IMAGE, log_severity::INFO)
		.append_cstr("fetch_album_image_for_track: ")
		.append_kv({"uri", std::string(track.c_str())});
	if (!download_images(session_)) {
		QARN_LOG(LOG_ALBUM_IMAGE, log_severity::INFO)
			.append_cstr("Image downloading is disabled by config. ")
			.append_cstr("track_id:")
			.append_kv({"uri", std::string(track.c_str())});
		return {};
	}
	// Taken once, so that a failure event gets the same start time whether it is fired by a check
	// below or after the reply.
	const time_point_ns started = qarn_now();
	if (content_provider() == 0)
		return QARN_RET(FAIL, "No engine set");
	if (track_db_ == nullptr || request_manager_ == nullptr)
		return QARN_RET(FAIL_MISS_DATA, "No track database or request manager");
	if (track_db_->is_read_only()) {
		ret_t refused = QARN_RET(FAIL_UNAVAILABLE, "Track DB is read-only, cannot fetch image");
		// The refusal is both announced and returned; the chain also carries a failure of firing
		// the event itself.
		return ret_chain(fire_failed(track, started, QARN_FFL), std::move(refused));
	}
	qarn_track *record = nullptr;
	qarn_track_full full;
	ret_t found = track_db_->get(track, &record);
	if (!found)
		found = track_db_->load_track_full(record, full);
	if (found)
		return ret_chain(fire_failed(track, started, QARN_FFL), std::move(found));
	const std::string address(full.images[0].get_url());
	if (address.empty())
		return QARN_RET(FAIL_NOT_FOUND, "No track album image uri available for: %s", track.c_str());
	// Comes after the address test, so a flagged track without an address still yields
	// FAIL_NOT_FOUND. With an address it returns quietly and fires no event.
	if ((record->flags & IMAGE_STATE_MASK) != 0)
		return {};
	if (ret_t refused = check_image_address(address))
		return ret_chain(fire_failed(track, started, QARN_FFL), std::move(refused));
	if (ret_t r = track_db_->change_flags(track, track_flag::IMAGE_DOWNLOADING, 0, QARN_FFL))
		return ret_chain(fire_failed(track, started, QARN_FFL), std::move(r));

	auto request = std::make_shared<image_request>(address);
	auto *root = new qarn_root_promise(
		[this, request, full = std::move(full), started](qarn_root_promise *, const ret_t &done) {
			log_done(full.id, done, *request);
			// Done before the reply is judged, so that IMAGE_DOWNLOADING is dropped after a
			// failure as well as after a success.
			update_download_flags(*track_db_, full.id, request->resp.resp_code);
			ret_t result = judge_image_reply(*request, full.id, done,
							 "Failed fetching image for %s, since the linked image is not available");
			if (result) {
				QARN_LOG_FAILURE(result, LOG_CORVO, log_severity::ERROR);
				// The caller has already had its return value, so a failure to fire the event can
				// only be logged.
				if (ret_t fired = fire_failed(full.id, started, QARN_FFL))
					QARN_LOG_FAILURE(fired, LOG_CORVO, log_severity::ERROR);
				return;
			}
			const std::string &body = request->body;
			// The image is wanted only for the cache, so a failed write is announced like a failed
			// download.
			diskcache_write_image(full.id, static_cast<int32_t>(body.size()), lookup_content_type(*request),
					      body, [this, track_id = full.id, started](const ret_t &written) {
						      if (written)
							      if (ret_t fired = fire_failed(track_id, started, QARN_FFL))
								      QARN_LOG_FAILURE(fired, LOG_CORVO, log_severity::ERROR);
					      });
		},
		QARN_FFL);
	root->resolve(request_manager_->perform_promise(request, root, QARN_FFL));
	return {};
}

} // namespace qarn
