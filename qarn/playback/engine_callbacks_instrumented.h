/*
 * A decorator over engine_callbacks: the engine calls this object, which times the call and passes
 * it to the receiver it was built with. It keeps no state of its own between calls beyond that
 * reference and the time limit.
 */
#pragma once

// The callbacks an engine owns: every report is handed on to the engine
// state, which outlives the engine, and a report slower than expected is
// logged ("Slow timer"), never cut short.

#include "qarn/engine_core/engine_callbacks.h"

namespace qarn {

class engine_callbacks_instrumented final : public engine_callbacks {
public:
	// The receiver is held by reference and not owned. The one limit applies to all callbacks
	// alike, from audio data to cache traffic.
	engine_callbacks_instrumented(engine_callbacks &wrapped, duration_ns expected)
		: wrapped_(wrapped), expected_(expected)
	{
	}

	void diskcache_write_cache(const track_entry &entry, int32_t block_size, int32_t total_size, int32_t offset,
				   const void *data, int32_t data_size, diskcache_io_completion completion) override;
	void diskcache_read_cache(const track_entry &entry, int32_t block_size, int32_t offset, void *read_data,
				  int32_t data_size, diskcache_io_completion completion) override;
	void diskcache_close(int32_t resource_id, diskcache_close_completion completion) override;
	ret_t offline_update_token(const char *name, int32_t name_length, const char *value) override;
	ret_t playback_on_notify(PlaybackNotification notification, time_point_ns time, qarn_ffl ffl) override;
	ret_t playback_on_audio_data(time_point_ns time, circ_buf_marked_pull_interface<short> &pull,
				     const qarn_sample_format *format, double *time_buffered_ms,
				     size_t *samples_consumed) override;
	ret_t prefetch_on_done(const qarn_track_id &track_id, const prefetch_outcome &outcome) override;
	ret_t local_playback_on_track_notify(LocalPlaybackTrackNotification notification, const ret_t &status,
					     const qarn_track_id &track_id, int32_t timeline_index, int32_t position_ms,
					     time_point_ns time) override;
	ret_t local_playback_on_notify_with_payload(LocalPlaybackPayloadNotification kind,
						    const local_playback_payload &payload, int32_t timeline_index,
						    time_point_ns time) override;

private:
	// Being a reference, the receiver is fixed at construction and cannot be exchanged later; the
	// object cannot be assigned for the same reason.
	engine_callbacks &wrapped_;
	duration_ns expected_;
};

} // namespace qarn
