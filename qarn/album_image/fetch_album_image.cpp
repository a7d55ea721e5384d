/*
 * Connects the album-image module to the application: it finds the modules it works with at init,
 * turns events into prefetch passes and waits for disk work at shutdown. Passes start in two ways:
 * the periodic task goes through prefetch_task_body, while TRACK_STARTED posts a timeline-only
 * pass of its own. The other handled events ask the task manager for an earlier run or, for the
 * shutdown event, set a flag. The pointers set in qarn_init are shared by the methods, so it has
 * to run before events or tasks arrive.
 */
#include "qarn/album_image/fetch_album_image.h"

#include "qarn/app.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/event.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/request/request_manager.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"
#include "util/json.h"

#include <fmt/printf.h>

#include <array>

namespace qarn {
namespace {

// Failures of a prefetch run that are the network's, the server's or the
// cache's state rather than the pass's: no back-off for them.
constexpr std::array<ret_code_t, 17> PREFETCH_TOLERATED{
	FAIL_CONNECT,	       FAIL_NOT_CONNECTED, DNS_DOES_NOT_EXIST,	   DNS_ERROR,
	FAIL_TIMEOUT,	       FAIL_SOCKET_ERROR,  FAIL_END_OF_FILE,	   FAIL_REQUEST_QUEUE_FULL,
	FAIL_CANCEL,	       FAIL_SHUTTING_DOWN, T_FAIL_SERVER_ERROR,	   T_FAIL_TOO_MANY_REQUESTS,
	FAIL_UNAVAILABLE,      FAIL_MISS_DATA,	   FAIL_IMAGE_FETCH,	   FAIL_TOO_FULL_TO_WRITE,
	FAIL_DISKCACHE_FULL,
};

// Upper bound of the wait in qarn_shutdown, which polls every 50 ms: about 100 polls.
constexpr duration_ns SHUTDOWN_IO_WAIT = 5 * NS_PER_SEC;

// Only constructs the object. Modules with higher ids do not exist yet at this point, so looking
// up others is left to qarn_init.
ret_t make_fetch_album_image(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_fetch_album_image>();
	return {};
}

} // namespace

const qarn_module_descriptor fetch_album_image_module_descriptor{"fetch_album_image", MODULE_FETCH_ALBUM_IMAGE,
								 make_fetch_album_image};

qarn_fetch_album_image::qarn_fetch_album_image()
	: qarn_fetch_album_image_interface(MODULE_FETCH_ALBUM_IMAGE, "fetch_album_image")
{
	// The body captures this, so the task must not run once the module is destroyed. The tolerated
	// codes are passed as pointer and count; the array has static storage, so the pointer stays
	// valid.
	task_album_image_prefetch_ = make_task_def(
		PREFETCH_TASK, 60 * NS_PER_SEC, 10 * NS_PER_SEC,
		[this](qarn_task_interface *, qarn_promise *promise, time_point_ns now) {
			return prefetch_task_body(promise, now);
		},
		0, 0, PREFETCH_TOLERATED.data(), PREFETCH_TOLERATED.size());
}

// A missing disk cache or task manager does not fail the start: the channel registration or the
// periodic task is then left out.
ret_t qarn_fetch_album_image::qarn_init(qarn_application *app)
{
	app_ = app;
	session_ = app->get_session();
	track_db_ = app->find<qarn_track_db_interface>();
	request_manager_ = app->find<qarn_request_manager_interface>();
	diskcache_ = app->find<qarn_diskcache_interface>();
	task_manager_ = app->find<qarn_task_manager_interface>();
	timeline_ = app->find<qarn_timeline_interface>();
	playback_ = app->find<qarn_playback_interface>();
	soundzone_ = app->find<qarn_soundzone_interface>();
	// A second registration of the channel is refused by the cache itself.
	if (diskcache_ != nullptr)
		(void)diskcache_->register_resource(IMAGE_DATA, &app->get_loop());
	if (task_manager_ != nullptr) {
		// Registered before it is scheduled, because schedule_prefetch refers to the task by name
		// only.
		task_manager_->register_task(task_album_image_prefetch_);
		schedule_prefetch(5 * NS_PER_SEC, QARN_FFL);
	}
	return {};
}

ret_t qarn_fetch_album_image::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	switch (event.type) {
	case TRACK_STARTED:
		// Right away, also while the periodic task backs off.
		return app->post(
			[this] {
				auto *root = new qarn_root_promise([](qarn_root_promise *, const ret_t &) {}, QARN_FFL);
				// The pass's result goes to the root promise, whose callback ignores it. The job
				// itself returns success, so post logs nothing for a failed pass.
				root->resolve(album_image_prefetch(root, true));
				return ret_t{};
			},
			QARN_FFL);
	case CONFIG_CHANGED: {
		const std::string &path = event.get_data<qarn_event_config_key>().key_path;
		// Other configuration keys do not touch the schedule.
		if (path == "download_images" || path == "diskcache.enabled")
			schedule_prefetch(NS_PER_MS, QARN_FFL);
		return {};
	}
	case SHUTDOWN_INITIALIZED:
		// Only marks the state; the waiting for running io is done in qarn_shutdown.
		shutdown_pending_ = true;
		return {};
	case L_COLLECTION_HEADER_LOADED:
	case L_COLLECTION_CONTENTS_LOADED:
	case L_SLOTS_DID_CHANGE:
		if (task_manager_ == nullptr)
			return {};
		// A scheduling failure is returned here and gets the module and event name added by the
		// event delivery; schedule_prefetch logs it instead.
		return task_manager_->run_in_if_not_failed(PREFETCH_TASK, 5 * NS_PER_SEC, QARN_FFL);
	case LOCATION_UPDATED:
	case AUTHENTICATION_DONE:
		if (task_manager_ == nullptr)
			return {};
		return task_manager_->run_in_if_not_failed(PREFETCH_TASK, NS_PER_MS, QARN_FFL);
	default:
		return {};
	}
}

// Gives up the cache channel first, then holds the calling thread until the io count is 0 or the
// time is up. If the last process ends after 120 ms, the loop leaves at about 150 ms. Running out
// of time is only a warning, so the shutdown goes on.
ret_t qarn_fetch_album_image::qarn_shutdown(qarn_application *)
{
	if (diskcache_ != nullptr)
		(void)diskcache_->unregister_resource(IMAGE_DATA);
	const time_point_ns start = qarn_now();
	while (ongoing_io_processes_ > 0 && qarn_now() - start < SHUTDOWN_IO_WAIT)
		qarn_sleep(50 * NS_PER_MS);
	// Read once into a local: the counter can change between the test and the log record.
	if (const int32_t left = ongoing_io_processes_; left != 0)
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("%d io processes are still running during shutdown", left));
	return {};
}

json_ptr qarn_fetch_album_image::get_json()
{
	json_ptr view = json_make_object();
	json_add_bool(view.get(), "shutdown_pending", shutdown_pending_.load());
	json_add_int(view.get(), "number_of_ongoing_io_processes", ongoing_io_processes_.load());
	return view;
}

// Plain FAIL is not among PREFETCH_TOLERATED, so a read-only cache counts as a failure of the
// task. A missing cache is not refused here but passed on to the pass.
ret_t qarn_fetch_album_image::prefetch_task_body(qarn_promise *promise, time_point_ns now)
{
	if (diskcache_ != nullptr && diskcache_->is_read_only(now))
		return QARN_RET(FAIL, "Not prefetching images - diskcache read only");
	return album_image_prefetch(promise, false);
}

void qarn_fetch_album_image::schedule_prefetch(duration_ns delay, qarn_ffl ffl)
{
	if (task_manager_ == nullptr)
		return;
	// A ret_t tests true when it holds a failure.
	if (ret_t r = task_manager_->run_in_if_not_failed(PREFETCH_TASK, delay, ffl))
		QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
}

int32_t qarn_fetch_album_image::content_provider() const
{
	return soundzone_ != nullptr ? soundzone_->get_content_provider() : 0;
}

// The key uses the content provider as it is at the time of the call, or 0 without a soundzone
// module.
track_entry qarn_fetch_album_image::image_entry(const qarn_track_id &track, content_type_t type) const
{
	track_entry entry;
	entry.resource_id = IMAGE_DATA;
	entry.track_id = track;
	entry.resource_key =
		qarn_track_full_resource_key::album_image(static_cast<content_provider_id>(content_provider()));
	entry.item_id = "IMAGE";
	entry.content_type = type;
	return entry;
}

// The event takes its own copy of the track id, so track need not outlive the call.
ret_t qarn_fetch_album_image::fire_failed(const qarn_track_id &track, time_point_ns time, qarn_ffl ffl)
{
	return app_->fire_event_with_string(ALBUM_IMAGE_FETCHED_FAILED, time, ffl, track.c_str());
}

} // namespace qarn
