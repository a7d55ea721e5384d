#pragma once

// Module "fetch_album_image": keeps the album images of tracks in the disk
// cache, one resource per track on the channel IMAGE_DATA. Images are
// downloaded on demand for the host and ahead of time for the tracks playing
// or coming next and for cached tracks; the track flags in the track
// database record which are stored, downloading or failed.

#include "qarn/album_image/fetch_album_image_interface.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/album_image/image_download.h"
#include "qarn/track/track_full.h"
#include "util/clock.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace qarn {

class qarn_diskcache_interface;
class qarn_playback_interface;
class qarn_promise;
class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_timeline_interface;
class qarn_track_db_interface;
struct track_entry;

using image_write_callback = absl::AnyInvocable<void(const ret_t &result)>;

class qarn_fetch_album_image final : public qarn_fetch_album_image_interface {
public:
	static constexpr const char *PREFETCH_TASK = "fetch_album_image::prefetch";
	// The disk cache's resource channel of album images.
	static constexpr int32_t IMAGE_DATA = 2;
	static constexpr int32_t BLOCK_SIZE = 4096;
	static constexpr int32_t READ_CHUNK = 65536;
	// Candidates of one prefetch pass.
	static constexpr size_t PREFETCH_BATCH = 5;

	qarn_fetch_album_image();

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	json_ptr get_json() override;

	void read_diskcache_album_image(const qarn_track_id &track, album_image_callback callback) override;
	void fetch_album_image_for_track_on_demand(const qarn_track_id &track, album_image_callback callback) override;
	[[nodiscard]] ret_t fetch_album_image_for_track(const qarn_track_id &track) override;

	// Stores a whole image as the track's resource; callback once.
	void diskcache_write_image(const qarn_track_id &track, int32_t total_size, content_type_t type,
				   std::string bytes, image_write_callback callback);
	// Reads the track's stored image chunk by chunk; callback once.
	void diskcache_read_image(const qarn_track_id &track, album_image_callback callback);

	// Picks at most PREFETCH_BATCH tracks without image (the timeline's
	// playing and coming entries, then, unless timeline_only, cached tracks)
	// and starts their downloads under promise.
	[[nodiscard]] ret_t album_image_prefetch(qarn_promise *promise, bool timeline_only);
	[[nodiscard]] ret_t download_image(qarn_promise *promise, const qarn_track_id &track);

	const qarn_task_def &prefetch_task() const noexcept { return task_album_image_prefetch_; }

private:
	struct read_context;

	[[nodiscard]] ret_t prefetch_task_body(qarn_promise *promise, time_point_ns now);
	void schedule_prefetch(duration_ns delay, qarn_ffl ffl);
	track_entry image_entry(const qarn_track_id &track, content_type_t type) const;
	int32_t content_provider() const;
	void read_chunk(std::unique_ptr<read_context> context);
	void finish_read(std::unique_ptr<read_context> context, ret_t result);
	// The content type the track's record holds for the image resource.
	[[nodiscard]] ret_t stored_content_type(const qarn_track_id &track, content_type_t &type);
	// Fires ALBUM_IMAGE_FETCHED_FAILED for the track at the given time.
	[[nodiscard]] ret_t fire_failed(const qarn_track_id &track, time_point_ns time, qarn_ffl ffl);
	[[nodiscard]] ret_t prefetch_completion(qarn_promise *step, ret_t result, const image_request_ptr &request,
						 const qarn_track_full &full, time_point_ns started);

	qarn_application *app_ = nullptr;
	qarn_session_interface *session_ = nullptr;
	qarn_track_db_interface *track_db_ = nullptr;
	qarn_request_manager_interface *request_manager_ = nullptr;
	qarn_diskcache_interface *diskcache_ = nullptr;
	qarn_task_manager_interface *task_manager_ = nullptr;
	qarn_timeline_interface *timeline_ = nullptr;
	qarn_playback_interface *playback_ = nullptr;
	qarn_soundzone_interface *soundzone_ = nullptr;
	qarn_task_def task_album_image_prefetch_;
	std::atomic<bool> shutdown_pending_{false};
	std::atomic<int32_t> ongoing_io_processes_{0};
};

extern const qarn_module_descriptor fetch_album_image_module_descriptor;

} // namespace qarn
