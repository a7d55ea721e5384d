#pragma once

// What the playback module keeps of the engine it runs, and the receiver of
// everything that engine reports: PCM goes to the module's pump, per-track
// progress to the track-notification queue, playing-state changes to
// application events, cache traffic to the disk cache. Outlives every
// engine; all calls come on the playback thread.

#include "qarn/engine_core/engine_callbacks.h"

#include <atomic>
#include <cstdint>

namespace qarn {

class qarn_application;
class qarn_diskcache_interface;
class qarn_error_set_interface;
class qarn_playback;
class qarn_timeline_interface;
class qarn_track_db_interface;

// The modules the engine's reports go to, taken once by the playback
// module's qarn_init; any but the application may be missing.
struct engine_state_peers {
	qarn_application *app = nullptr;
	qarn_diskcache_interface *diskcache = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_error_set_interface *errors = nullptr;
};

class qarn_engine_state final : public engine_callbacks {
public:
	explicit qarn_engine_state(qarn_playback &playback) : playback_(playback) {}

	void init(const engine_state_peers &peers);
	void reset();
	json_ptr to_json() const;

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

	std::atomic<bool> notified_playing{false};
	std::atomic<int32_t> play_pos{-1};
	std::atomic<bool> reinit_requested{false};
	bool active = false;
	bool track_loaded = false;
	bool stop_notified = false;
	int32_t last_tracks_loaded = 0;

private:
	// Posts the decoder-open job: the entry's content type and gain.
	void on_decoder_open(const local_playback_payload &payload, int32_t timeline_index);
	// Hands the entity tag of freshly fetched audio to the track database.
	void keep_etag(const qarn_track_id &track_id, const std::string &etag);
	// The content service cannot serve the track: a new future is asked for.
	[[nodiscard]] ret_t post_reschedule();
	[[nodiscard]] ret_t set_device_error(int32_t code, const ret_t &status);
	void clear_engine_errors();

	qarn_playback &playback_;
	engine_state_peers peers_;
};

} // namespace qarn
