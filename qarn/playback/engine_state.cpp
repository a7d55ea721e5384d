/*
 * Receives the engine's reports and turns each into work for another module: cache calls are
 * forwarded, playing-state changes become application events, and track progress goes to the
 * playback module. The flags and play_pos it updates on the way are what the reconciliation reads
 * to learn what the engine is doing. Work on the timeline, the track database and the future
 * provider is posted as application jobs instead of being done in the callback. A peer other than
 * the application is checked for null before use, so init must have supplied the application
 * before the first report.
 */
#include "qarn/playback/engine_state.h"

#include "qarn/app.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/diskcache/resource_kinds.h"
#include "qarn/diskcache/track_entry.h"
#include "qarn/event.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/string.h"
#include "util/json.h"

namespace qarn {

namespace {

// A new future no sooner than this after the service could not serve a track.
constexpr double RESCHEDULE_DELAY_S = 5.0;

} // namespace

void qarn_engine_state::init(const engine_state_peers &peers)
{
	peers_ = peers;
}

// Returns to the state of an engine without a track, where a play_pos of -1 means that no timeline
// position is playing. The peers stay as they are, so init need not be repeated.
void qarn_engine_state::reset()
{
	notified_playing.store(false);
	play_pos.store(-1);
	reinit_requested.store(false);
	active = false;
	track_loaded = false;
	stop_notified = false;
	last_tracks_loaded = 0;
}

json_ptr qarn_engine_state::to_json() const
{
	json_ptr out = json_make_object();
	json_add_int(out.get(), "play_pos", play_pos.load());
	json_add_bool(out.get(), "notified_playing", notified_playing.load());
	json_add_bool(out.get(), "active", active);
	json_add_bool(out.get(), "track_loaded", track_loaded);
	return out;
}

void qarn_engine_state::diskcache_write_cache(const track_entry &entry, int32_t block_size, int32_t total_size,
					      int32_t offset, const void *data, int32_t data_size,
					      diskcache_io_completion completion)
{
	// Only writes of prefetched audio are refused while prefetching is disabled; other resources
	// still reach the cache. Each refusal runs the completion with an error and -1, because the
	// caller learns the outcome through the completion alone.
	if (entry.resource_id == static_cast<int32_t>(resource_id::AUDIO_PREFETCH) && playback_.is_prefetch_disabled()) {
		completion(QARN_RET(FAIL, "Prefetching disabled. Failing disk cache write."), -1);
		return;
	}
	auto *cache = peers_.diskcache;
	if (cache == nullptr) {
		completion(QARN_RET(FAIL_MODULE, "no disk cache"), -1);
		return;
	}
	// From here on the cache has the completion and this method must not run it, or the caller
	// would be told twice.
	cache->diskcache_write_cache(entry, block_size, total_size, offset, data, data_size, std::move(completion));
}

void qarn_engine_state::diskcache_read_cache(const track_entry &entry, int32_t block_size, int32_t offset,
					     void *read_data, int32_t data_size, diskcache_io_completion completion)
{
	auto *cache = peers_.diskcache;
	if (cache == nullptr) {
		completion(QARN_RET(FAIL_MODULE, "no disk cache"), -1);
		return;
	}
	cache->diskcache_read_cache(entry, block_size, offset, read_data, data_size, std::move(completion));
}

void qarn_engine_state::diskcache_close(int32_t resource_id, diskcache_close_completion completion)
{
	auto *cache = peers_.diskcache;
	if (cache == nullptr) {
		completion(QARN_RET(FAIL_MODULE, "no disk cache"));
		return;
	}
	cache->diskcache_close(resource_id, std::move(completion));
}

ret_t qarn_engine_state::offline_update_token(const char *, int32_t, const char *value)
{
	qarn_event event;
	event.type = ENGINE_GOT_CACHE_KEY;
	event.time = qarn_now();
	event.ffl = QARN_FFL;
	// A std::string must not be built from a null pointer, so a null value is sent as an empty
	// string. Name and length are not passed on.
	event.data = std::string(value != nullptr ? value : "");
	return peers_.app->fire_event(std::move(event));
}

ret_t qarn_engine_state::playback_on_notify(PlaybackNotification notification, time_point_ns time, qarn_ffl ffl)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Got event: ")
		.append_kv({"event", to_string(notification)})
		.append_cstr(" from ")
		.append_ffl(ffl);
	ret_t r;
	// Chains the result into r instead of returning, so a failed event does not keep the rest of a
	// case from running.
	const auto fire = [&](t_event type) { r = ret_chain(r, peers_.app->fire_event_no_data(type, time, QARN_FFL)); };
	switch (notification) {
	case kPlaybackNotifyPlay:
		// The pause is lifted only on the change from not playing to playing, so the flag has to
		// be tested before it is set below. A second play report leaves the DSP alone.
		if (active && !notified_playing.load())
			playback_.apply_dsp_pause(false);
		track_loaded = true;
		notified_playing.store(true);
		stop_notified = false;
		fire(L_DID_RESUME_PLAYBACK);
		break;
	case kPlaybackNotifyPause:
		if (active && notified_playing.load())
			playback_.apply_dsp_pause(true);
		// A stop report only sets stop_notified; the flush waits for the pause that follows. Stop
		// then pause flushes, while stop, play, pause does not, since play clears the flag.
		// FAIL_UNINITIALIZED is dropped, so a DSP that is not set up does not count as a failure
		// here.
		if (stop_notified) {
			r = ret_chain(r, ret_drop_code(playback_.dsp_flush(false), FAIL_UNINITIALIZED));
			stop_notified = false;
		}
		notified_playing.store(false);
		playback_.set_expect_playback(false, "kPlaybackNotifyPause", ffl);
		fire(L_DID_PAUSE_PLAYBACK);
		break;
	case kPlaybackNotifyBecameActive:
		fire(PLAYBACK_QUEUE_CHANGE);
		active = true;
		break;
	case kPlaybackNotifyBecameInactive:
		fire(PLAYBACK_QUEUE_CHANGE);
		active = false;
		// Losing the active state is the moment at which a requested quit at the end of the song
		// takes effect. Without a session the check is skipped.
		if (qarn_session_interface *session = peers_.app->get_session();
		    session != nullptr && session->quit_at_end_of_song.load()) {
			QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
				.append_cstr("Track stopped and quit_at_end_of_song = true : quitting");
			session->request_quit("quit_at_end_of_song", QARN_FFL);
		}
		break;
	case kPlaybackNotifyLostPermission:
		if (notified_playing.load())
			playback_.apply_dsp_pause(true);
		fire(L_TOKEN_STOLEN);
		break;
	case kPlaybackEventAudioFlush:
		// Plain assignment loses nothing: no event has been fired in this case, so r is still
		// empty.
		r = ret_drop_code(playback_.dsp_flush(false), FAIL_UNINITIALIZED);
		break;
	case kPlaybackEventAudioCrossfadeFlush:
		r = ret_drop_code(playback_.dsp_flush(true), FAIL_UNINITIALIZED);
		break;
	case kCorvoPlaybackNotifyStop:
		stop_notified = true;
		track_loaded = false;
		break;
	case kPlaybackNotifyQueueChanged:
		fire(PLAYBACK_QUEUE_CHANGE);
		break;
	case kPlaybackNotifyTrackChanged:
	default:
		break;
	}
	return r;
}

ret_t qarn_engine_state::playback_on_audio_data(time_point_ns, circ_buf_marked_pull_interface<short> &pull,
						const qarn_sample_format *format, double *time_buffered_ms,
						size_t *samples_consumed)
{
	playback_.playback_on_audio_data(pull, format, time_buffered_ms, samples_consumed);
	return {};
}

ret_t qarn_engine_state::prefetch_on_done(const qarn_track_id &track_id, const prefetch_outcome &outcome)
{
	// Stored ahead of prefetch_done, so the tag is handed over whatever that call returns.
	keep_etag(track_id, outcome.etag);
	return playback_.prefetch_done(track_id, outcome);
}

void qarn_engine_state::on_decoder_open(const local_playback_payload &payload, int32_t timeline_index)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Got event :")
		.append_kv({"event", to_string(kLocalPlaybackDecoderOpen)})
		.append_cstr(", payload: { content_type: ")
		.append_kv({"content_type", payload.content_type})
		.append_cstr(" gain: ")
		.append_kv({"gain", static_cast<double>(payload.gain)})
		.append_cstr("}, timeline_index: ")
		.append_kv({"timeline_index", timeline_index});
	auto *timeline = peers_.timeline;
	// The job runs after this callback has returned, so it takes copies of the content type and
	// gain and not the payload reference. The timeline is captured as a bare pointer and must
	// still exist when the job runs.
	if (timeline != nullptr)
		(void)peers_.app->post(
			[timeline, content_type = payload.content_type, gain = payload.gain, timeline_index]() -> ret_t {
				qarn_timeline_entries &entries = timeline->get_entries();
				// Taken before the lookup and held to the end of the job, because the entry
				// pointer is used for writing below.
				const timeline_lock_scope scope = entries.get_lock_scope(QARN_FFL);
				qarn_timeline_entry *entry = entries.get(timeline_index);
				// The index was reported earlier than the job runs, and the entry may be gone by
				// now; that is logged and not treated as a failure.
				if (entry == nullptr) {
					QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
						.append_cstr("kLocalPlaybackDecoderOpen event with invalid index : ")
						.append_kv({"index", timeline_index});
					return {};
				}
				// The entry's field is an array of fixed size, so its size is passed along with
				// the text.
				qarn_cpy_real(entry->content_type, content_type, sizeof entry->content_type, QARN_FFL);
				entry->gain = gain;
				return {};
			},
			QARN_FFL);
	keep_etag(payload.track_id, payload.etag);
}

void qarn_engine_state::keep_etag(const qarn_track_id &track_id, const std::string &etag)
{
	// An empty tag is not handed on, so it does not replace one stored before.
	if (etag.empty() || track_id.empty())
		return;
	auto *track_db = peers_.track_db;
	if (track_db == nullptr)
		return;
	// The record may be looked up and written only on the application thread.
	(void)peers_.app->post(
		[track_db, track_id, etag]() -> ret_t {
			// A failure is logged here and the job still succeeds, since playback does not depend
			// on the tag.
			if (ret_t r = track_db->set_etag(track_id, etag))
				QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::WARN);
			return {};
		},
		QARN_FFL);
}

ret_t qarn_engine_state::post_reschedule()
{
	// The provider the playback module has in force at the moment.
	qarn_future_provider *provider = playback_.get_future_provider();
	if (provider == nullptr)
		return {};
	// The request itself is made in the posted job. The result returned here is that of posting,
	// not of getting a future.
	return peers_.app->post(
		[provider]() -> ret_t {
			return provider->request_new_future(QARN_FFL, RESCHEDULE_DELAY_S);
		},
		QARN_FFL);
}

ret_t qarn_engine_state::set_device_error(int32_t code, const ret_t &status)
{
	// A ret_t tests true when it holds a failure, so a report with a good status sets no error.
	if (!status)
		return {};
	auto *errors = peers_.errors;
	if (errors == nullptr)
		return {};
	return errors->set_error(code, ret_to_string(status));
}

void qarn_engine_state::clear_engine_errors()
{
	auto *errors = peers_.errors;
	if (errors == nullptr)
		return;
	// These are the three codes that the track notifications below can set. A code added there
	// must be added here too, or it would outlast the next track that starts.
	for (const int32_t code : {DEVICE_ERROR_ENGINE_FAILED, DEVICE_ERROR_REST_UNAVAILABLE, DEVICE_ERROR_REST_SOCKET_ERROR})
		QARN_LOG_FAILURE(errors->do_clear_error(code, ""), LOG_CORVO, log_severity::ERROR);
}

ret_t qarn_engine_state::local_playback_on_track_notify(LocalPlaybackTrackNotification notification,
							const ret_t &status, const qarn_track_id &track_id,
							int32_t timeline_index, int32_t position_ms, time_point_ns time)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Got event:")
		.append_kv({"event", to_string(notification)})
		.append_cstr(", track_id: ")
		.append_kv({"track_id", std::string(track_id.c_str())})
		.append_cstr(", timeline_index: ")
		.append_kv({"timeline_index", timeline_index})
		.append_cstr(", track_pos: ")
		.append_kv({"track_pos", static_cast<double>(position_ms)});
	switch (notification) {
	case kLocalPlaybackNotifyStartTrack:
		// From now on the reconciliation takes this index as the position being played, until a
		// stop sets it back to -1. A started track also proves that the engine works, so its
		// earlier errors are cleared.
		play_pos.store(timeline_index);
		track_loaded = true;
		clear_engine_errors();
		break;
	case kLocalPlaybackNotifyStopTrack:
		play_pos.store(-1);
		track_loaded = false;
		break;
	case kLocalPlaybackHttpStreamStarted:
		// The engine compares with what the track database said as the
		// track was queued: read now, it may already hold what this very
		// stream stored.
		if (status)
			QARN_LOG(LOG_PLAYBACK, log_severity::ERROR)
				.append_cstr("Mismatched offline status for track '")
				.append_kv({"track_id", std::string(track_id.c_str())})
				.append_cstr("'. It is considered offline in track_db but was streamed by engine");
		break;
	case kLocalPlaybackHttpFailed:
		// Returning here skips the notification at the end of the method; the same holds for the
		// other early returns in this switch.
		if (ret_t r = set_device_error(DEVICE_ERROR_REST_SOCKET_ERROR, status))
			return r;
		break;
	case kLocalPlaybackDecoderOpenFailed:
	case kLocalPlaybackDecoderFailed:
	case kLocalPlaybackEncryptionFailed:
	case kLocalPlaybackDiskcacheFailed:
	case kLocalPlaybackDecoderBlacklisted:
	case kLocalPlaybackBadTrack:
	case kLocalPlaybackUnknownFailed:
		if (ret_t r = set_device_error(DEVICE_ERROR_ENGINE_FAILED, status))
			return r;
		log_timeline_reason(to_string(notification), track_id, QARN_FFL, static_cast<double>(position_ms));
		break;
	case kLocalPlaybackRestUnavailable:
		// Logged first, so the reason is on record even if setting the error or posting the
		// reschedule fails and the method returns early.
		log_timeline_reason(to_string(notification), track_id, QARN_FFL, static_cast<double>(position_ms));
		if (ret_t r = set_device_error(DEVICE_ERROR_REST_UNAVAILABLE, status))
			return r;
		if (ret_t r = post_reschedule())
			return r;
		break;
	default:
		break;
	}
	// Kinds without a case of their own arrive here as well, so the playback module also hears of
	// those this class ignores.
	playback_.post_track_notification(notification, track_id, timeline_index, position_ms, time);
	return {};
}

ret_t qarn_engine_state::local_playback_on_notify_with_payload(LocalPlaybackPayloadNotification kind,
							       const local_playback_payload &payload,
							       int32_t timeline_index, time_point_ns time)
{
	if (kind == kLocalPlaybackDecoderOpen) {
		on_decoder_open(payload, timeline_index);
		return {};
	}
	// Decoder-open and position changes are the two kinds acted on; others succeed without a log
	// line.
	if (kind != kLocalPlaybackNotifyPositionChanged)
		return {};
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Got event :")
		.append_kv({"event", to_string(kind)})
		.append_cstr(", timeline_index: ")
		.append_kv({"timeline_index", timeline_index});
	qarn_event event;
	event.type = TRACK_POSITION_UPDATED;
	event.time = time;
	event.ffl = QARN_FFL;
	event.data = qarn_event_position{time, payload.to_position, payload.from_position};
	// A failed event is logged and the engine is still told that all went well.
	QARN_LOG_FAILURE(peers_.app->fire_event(std::move(event)), LOG_CORVO, log_severity::ERROR);
	return {};
}

} // namespace qarn
