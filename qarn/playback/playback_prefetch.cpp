// The playback thread's side of the prefetch handshake: it takes the
// planner's prepared entry and starts the engine's download, and hands the
// engine's outcome back to the planner on the application loop.

#include "qarn/app.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/track/content_provider.h"
#include "util/rate_limiter.h"
#include "util/thread_role.h"

namespace qarn {
namespace {

rate_limiter disabled_limiter(10 * NS_PER_SEC);

} // namespace

void qarn_playback::start_prefetch(time_point_ns now)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (prefetch_disabled_.load()) {
		if (log_enabled(LOG_PLAYBACK, log_severity::DEBUG) && disabled_limiter.try_acquire())
			QARN_LOG(LOG_PLAYBACK, log_severity::DEBUG).append_cstr("Won't prefetch, prefetching is disabled");
		return;
	}
	qarn_prefetch_interface *prefetch = prefetch_;
	if (prefetch == nullptr || !engine_)
		return;
	// Pairing and the provider are asked before the entry is taken: an
	// entry taken and then left would hold the planner's current slot, and
	// with it every later download, until the engine is reloaded.
	if (auth_ == nullptr || !auth_->is_paired())
		return;
	const content_provider_id loaded = engine_->get_content_provider_id();
	const engine_start_params params = get_engine_start_params();
	if (static_cast<int32_t>(loaded) != params.zone_content_provider) {
		QARN_LOG(LOG_PLAYBACK, log_severity::DEBUG)
			.append_cstr("Won't prefetch as long as we have wrong content provider loaded. loaded: '")
			.append_kv({"prev_name", content_provider_name(loaded)})
			.append_cstr("' current: '")
			.append_kv({"content_provider",
				    content_provider_name(static_cast<content_provider_id>(params.content_provider))})
			.append_cstr("'");
		return;
	}
	if (!prefetch->try_get_next_track(now))
		return;

	const qarn_prefetch_entry entry = prefetch->get_current_entry();
	const std::string id(entry.track_id.view());
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_string(fmt::sprintf("Calling PrefetchTrack(id='%s')", id));
	if (ret_t fired = app_->fire_event_with_string(L_PREFETCH_DID_START, now, QARN_FFL, id))
		QARN_LOG_FAILURE(fired, LOG_CORVO, log_severity::ERROR);

	engine_queue_entry queued;
	queued.track_id = entry.track_id;
	queued.content_provider = loaded;
	queued.bitrate = stored_bitrate(entry.bitrate);
	if (ret_t refused = engine_->request_prefetch(queued))
		if (ret_t posted = prefetch_done(entry.track_id, prefetch_outcome{std::move(refused), -1, {}}))
			QARN_LOG_FAILURE(posted, LOG_CORVO, log_severity::ERROR);
}

ret_t qarn_playback::prefetch_done(const qarn_track_id &track_id, const prefetch_outcome &outcome)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("prefetch_done track id: '")
		.append_string(std::string(track_id.view()))
		.append_cstr("' ")
		.append_kv({"ret_string", ret_to_string(outcome.result)});
	qarn_prefetch_interface *prefetch = prefetch_;
	return app_->post(
		[prefetch, track_id, outcome]() -> ret_t {
			if (prefetch == nullptr)
				return {};
			if (ret_t failed = prefetch->done(track_id, outcome))
				QARN_LOG_FAILURE(failed, LOG_PLAYBACK, log_severity::INFO);
			return {};
		},
		QARN_FFL);
}

} // namespace qarn
