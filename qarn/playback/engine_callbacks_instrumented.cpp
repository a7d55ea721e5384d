/*
 * Puts a thread check and a timer in front of each engine callback and then forwards the call to
 * the wrapped receiver. Arguments and results pass through unchanged, so the engine sees the
 * receiver's own answer. The timer is a local of the method and therefore covers the whole wrapped
 * call, the building of its return value included.
 */
#include "qarn/playback/engine_callbacks_instrumented.h"

#include "qarn/slow_timer.h"
#include "util/thread_role.h"

namespace qarn {

// The timer reports when the scope ends, also when the call throws. The
// name becomes a string only for a record: most names outgrow the short
// string buffer, and the audio callback runs many times a second.
#define TIME_CALLBACK(name) const qarn_timer timer(QARN_FFL, expected_, [] { return std::string(name); })

void engine_callbacks_instrumented::diskcache_write_cache(const track_entry &entry, int32_t block_size,
							  int32_t total_size, int32_t offset, const void *data,
							  int32_t data_size, diskcache_io_completion completion)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	// The macro declares a local named timer, so a scope can hold it once, and it must stand
	// before the call it measures. Its lambda captures nothing, which is why the name has to be a
	// literal.
	TIME_CALLBACK("diskcache_write_cache");
	// Only the wrapped call itself is timed. The completion is moved on with it, so if it runs
	// after that call has returned, the wait for it is not counted. It must not be used here after
	// the move.
	wrapped_.diskcache_write_cache(entry, block_size, total_size, offset, data, data_size, std::move(completion));
}

void engine_callbacks_instrumented::diskcache_read_cache(const track_entry &entry, int32_t block_size, int32_t offset,
							 void *read_data, int32_t data_size,
							 diskcache_io_completion completion)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	TIME_CALLBACK("diskcache_read_cache");
	wrapped_.diskcache_read_cache(entry, block_size, offset, read_data, data_size, std::move(completion));
}

void engine_callbacks_instrumented::diskcache_close(int32_t resource_id, diskcache_close_completion completion)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	TIME_CALLBACK("diskcache_close");
	wrapped_.diskcache_close(resource_id, std::move(completion));
}

ret_t engine_callbacks_instrumented::offline_update_token(const char *name, int32_t name_length, const char *value)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	TIME_CALLBACK("offline_update_token");
	// The result is built before the timer is destroyed, so the measured time includes the wrapped
	// call in full.
	return wrapped_.offline_update_token(name, name_length, value);
}

ret_t engine_callbacks_instrumented::playback_on_notify(PlaybackNotification notification, time_point_ns time,
							qarn_ffl ffl)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	TIME_CALLBACK("playback_on_notify");
	return wrapped_.playback_on_notify(notification, time, ffl);
}

ret_t engine_callbacks_instrumented::playback_on_audio_data(time_point_ns time,
							    circ_buf_marked_pull_interface<short> &pull,
							    const qarn_sample_format *format, double *time_buffered_ms,
							    size_t *samples_consumed)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	TIME_CALLBACK("playback_on_audio_data");
	// The pull interface and both output pointers go straight through: what the receiver consumes
	// or writes reaches the engine without a copy in between.
	return wrapped_.playback_on_audio_data(time, pull, format, time_buffered_ms, samples_consumed);
}

ret_t engine_callbacks_instrumented::prefetch_on_done(const qarn_track_id &track_id, const prefetch_outcome &outcome)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	TIME_CALLBACK("prefetch_on_done");
	return wrapped_.prefetch_on_done(track_id, outcome);
}

ret_t engine_callbacks_instrumented::local_playback_on_track_notify(LocalPlaybackTrackNotification notification,
								    const ret_t &status, const qarn_track_id &track_id,
								    int32_t timeline_index, int32_t position_ms,
								    time_point_ns time)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	TIME_CALLBACK("local_playback_on_track_notify");
	return wrapped_.local_playback_on_track_notify(notification, status, track_id, timeline_index, position_ms,
						       time);
}

ret_t engine_callbacks_instrumented::local_playback_on_notify_with_payload(LocalPlaybackPayloadNotification kind,
									   const local_playback_payload &payload,
									   int32_t timeline_index, time_point_ns time)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	TIME_CALLBACK("local_playback_on_notify_with_payload");
	return wrapped_.local_playback_on_notify_with_payload(kind, payload, timeline_index, time);
}

#undef TIME_CALLBACK

} // namespace qarn
