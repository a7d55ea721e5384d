#include "corvo-state/sequencing_service.h"

#include "corvo-state/module_missing.h"

#include "qarn/album_image/fetch_album_image_interface.h"
#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/util/dump_file_name.h"
#include "util/dir_walk.h"
#include "util/file_ops.h"
#include "util/thread_role.h"

#include <mutex>

using namespace qarn;

namespace corvo_state {

namespace {

constexpr const char *IMAGE_PREFIX = "/tmp_cover_art_uri_";

// One DownloadImages call, shared by its image handlers, which the album
// image module may complete on another thread than the one that started
// them: the mutex keeps the count, the failures and the paths whole.
struct images_call {
	std::mutex mutex;
	size_t remaining = 0;
	ret_t accumulated;
	std::map<std::string, std::string> paths;
	sequencing_service::images_done done;
};

void image_arrived(images_call &call, const std::string &dir, const std::string &id, const ret_t &result,
		   content_type_t type, const std::string &bytes)
{
	ret_t failure;
	std::string path;
	if (result) {
		failure = ret_clone(result);
	} else if (bytes.empty()) {
		failure = qarn_make_ret(FAIL_MISS_DATA, QARN_FFL, "One or more image buffers are empty");
	} else {
		path = make_album_image_file_name(dir, id, type);
		failure = write_file_from_string(path, bytes);
		if (failure)
			path.clear();
	}
	std::unique_lock lock(call.mutex);
	if (failure)
		call.accumulated = ret_chain(call.accumulated, std::move(failure));
	call.paths.emplace(id, std::move(path));
	if (--call.remaining > 0)
		return;
	const ret_t accumulated = call.accumulated;
	const std::map<std::string, std::string> paths = call.paths;
	lock.unlock();
	call.done(accumulated, paths);
}

} // namespace

std::string make_album_image_file_name(const std::string &cache_dir, const std::string &track_id,
				       content_type_t type)
{
	std::string name = cache_dir + IMAGE_PREFIX + sanitize_file_name(track_id);
	if (type == content_type_t::IMAGE_JPEG)
		name += ".jpg";
	return name;
}

std::string sequencing_service::get_album_image_file_url(const qarn_track_id &id, bool fetch)
{
	if (auto it = album_image_files_.find(id); it != album_image_files_.end())
		return it->second;
	if (fetch) {
		if (ret_t failed = get_album_image(id))
			QARN_LOG_FAILURE(failed, LOG_CORVO_STATE, log_severity::ERROR);
	}
	return {};
}

ret_t sequencing_service::get_album_image(const qarn_track_id &id)
{
	if (!peers_.album_images)
		return module_missing("unable to get fetch_album_image module", QARN_FFL);
	// The directory is read here, on the application thread; the handler
	// may run elsewhere and gets its own copy.
	const bool have_cache = static_cast<bool>(peers_.cache_dir);
	const std::string dir = have_cache ? peers_.cache_dir() : std::string();
	std::weak_ptr<char> alive = alive_;
	qarn_fetch_album_image_interface *images = peers_.album_images;
	qarn_application *app = app_;
	peers_.album_images->read_diskcache_album_image(
		id, [this, app, alive, id, dir, have_cache, images](const ret_t &result, content_type_t type, std::string bytes) {
			if (!result) {
				if (!have_cache) {
					QARN_LOG(LOG_CORVO_STATE, log_severity::ERROR)
						.append_cstr("unable to get diskcache module");
					return;
				}
				const std::string path = make_album_image_file_name(dir, std::string(id.view()), type);
				if (ret_t failed = write_file_from_string(path, bytes)) {
					QARN_LOG_FAILURE(failed, LOG_CORVO_STATE, log_severity::ERROR);
					return;
				}
				if (!app)
					return;
				(void)app->post(
					[this, alive, id, path]() -> ret_t {
						QARN_ASSERT_APPLICATION_THREAD();
						if (alive.expired())
							return {};
						album_image_files_[id] = path;
						pack_timeline_with_pushback();
						return {};
					},
					QARN_FFL);
				return;
			}
			ret_t rest = ret_drop_code_copy(result, FAIL_IMAGE_FETCH);
			if (rest) {
				QARN_LOG_FAILURE(rest, LOG_CORVO_STATE, log_severity::ERROR);
				return;
			}
			// Only missing from the disk cache: ALBUM_IMAGE_FETCHED follows
			// the download.
			ret_t fetched = ret_drop_code(images->fetch_album_image_for_track(id), FAIL_NOT_FOUND);
			QARN_LOG_FAILURE(fetched, LOG_CORVO_STATE, log_severity::ERROR);
		});
	return {};
}

ret_t sequencing_service::clear_album_image_files()
{
	if (!peers_.cache_dir)
		return module_missing("unable to get diskcache module", QARN_FFL);
	const std::string dir = peers_.cache_dir();
	const std::string prefix = dir + IMAGE_PREFIX;
	ret_t result;
	ret_t listed = list_directory(dir,
				      [&prefix, &result](const std::string &path, const std::string &, bool *) -> ret_t {
					      if (path.compare(0, prefix.size(), prefix) != 0)
						      return {};
					      if (ret_t failed = checked_unlink(path))
						      result = ret_chain(result, std::move(failed));
					      return {};
				      });
	(void)listed;
	return result;
}

asyncapi2::lifetime sequencing_service::DownloadImages(DownloadImagesRequest &&request,
							asyncapi2::response_context<DownloadImagesResponse> context)
{
	const std::vector<std::string> ids(request.track_id().begin(), request.track_id().end());
	asyncapi2::lifetime token = asyncapi2::empty_lifetime();
	std::weak_ptr<void> waiting = token;
	auto done = [context, waiting](const ret_t &result, const std::map<std::string, std::string> &paths) {
		if (waiting.expired())
			return;
		if (result) {
			context.reject(ret_to_string(result));
			return;
		}
		DownloadImagesResponse response;
		for (const auto &[id, path] : paths)
			(*response.mutable_image_uris())[id] = path;
		context.resolve(std::move(response));
	};
	if (ret_t failed = get_images(ids, std::move(done))) {
		context.reject(ret_to_string(failed));
		return {};
	}
	return token;
}

ret_t sequencing_service::get_images(const std::vector<std::string> &ids, images_done done)
{
	if (!peers_.album_images)
		return module_missing("unable to get fetch_album_image module", QARN_FFL);
	if (!peers_.cache_dir)
		return module_missing("unable to get diskcache module", QARN_FFL);
	if (ids.empty()) {
		done({}, {});
		return {};
	}
	auto call = std::make_shared<images_call>();
	call->remaining = ids.size();
	call->done = std::move(done);
	for (const std::string &text : ids) {
		const std::string dir = peers_.cache_dir();
		peers_.album_images->fetch_album_image_for_track_on_demand(
			qarn_track_id(text), [call, dir, text](const ret_t &result, content_type_t type, std::string bytes) {
				image_arrived(*call, dir, text, result, type, bytes);
			});
	}
	return {};
}

} // namespace corvo_state
