#pragma once

// What the audio engine reports, all through one interface the playback
// module implements: the disk-cache traffic of its pipes, its offline token,
// changes of its playing state, each piece of decoded PCM, finished
// prefetches and the progress of each queued track. Every call comes from
// the playback thread.

#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/engine/circ_buf_marked.h"
#include "qarn/engine/sample_format.h"
#include "qarn/prefetch/prefetch_outcome.h"
#include "qarn/track/track_id.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/ret_value.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qarn {

enum PlaybackNotification : int32_t {
	kPlaybackNotifyPlay = 0,
	kPlaybackNotifyPause = 1,
	kPlaybackNotifyTrackChanged = 2,
	kPlaybackNotifyBecameActive = 3,
	kPlaybackNotifyBecameInactive = 4,
	kPlaybackNotifyLostPermission = 5,
	kPlaybackEventAudioFlush = 6,
	kPlaybackEventAudioCrossfadeFlush = 7,
	kCorvoPlaybackNotifyStop = 8,
	kPlaybackNotifyQueueChanged = 9,
};

enum LocalPlaybackPayloadNotification : int32_t {
	kLocalPlaybackDecoderOpen = 0,
	kLocalPlaybackNotifyPositionChanged = 1,
};

// A decoder-open notification fills content_type, gain, track_id and etag,
// a position change track_id and the two positions.
struct local_playback_payload {
	std::string content_type;
	float gain = 1.0f;
	qarn_track_id track_id;
	duration_ns from_position = 0;
	duration_ns to_position = 0;
	// With a decoder-open: the content service's entity tag of the audio
	// when it came over the network (empty from the cache), which the track
	// database keeps for its update checks.
	std::string etag;
};

class engine_callbacks : public qarn_diskcache_callbacks {
public:
	enum LocalPlaybackTrackNotification : int32_t {
		kLocalPlaybackNotifyStartTrack = 0,
		kLocalPlaybackNotifyDidStartTrack = 1,
		kLocalPlaybackNotifyStopTrack = 2,
		kLocalPlaybackTransitionStart = 3,
		kLocalPlaybackHttpStreamStarted = 4,
		kLocalPlaybackHttpFailed = 5,
		kLocalPlaybackDecoderOpenFailed = 6,
		kLocalPlaybackDecoderFailed = 7,
		kLocalPlaybackEncryptionFailed = 8,
		kLocalPlaybackDiskcacheFailed = 9,
		kLocalPlaybackDecoderBlacklisted = 10,
		kLocalPlaybackBadTrack = 11,
		kLocalPlaybackUnknownFailed = 12,
		kLocalPlaybackRestUnavailable = 13,
		kLocalPlaybackNotifyPauseTrack = 14,
		kLocalPlaybackNotifyResumeTrack = 15,
	};

	// name is "TOKEN" (name_length 5); value, never null, is the id of the
	// cache-encryption key.
	[[nodiscard]] virtual ret_t offline_update_token(const char *name, int32_t name_length, const char *value) = 0;
	[[nodiscard]] virtual ret_t playback_on_notify(PlaybackNotification notification, time_point_ns time,
						       qarn_ffl ffl) = 0;
	// time_buffered_ms goes in and comes back with what the receiver holds
	// buffered; samples_consumed receives how many values it took.
	[[nodiscard]] virtual ret_t playback_on_audio_data(time_point_ns time, circ_buf_marked_pull_interface<short> &pull,
							   const qarn_sample_format *format, double *time_buffered_ms,
							   size_t *samples_consumed) = 0;
	[[nodiscard]] virtual ret_t prefetch_on_done(const qarn_track_id &track_id, const prefetch_outcome &outcome) = 0;
	[[nodiscard]] virtual ret_t local_playback_on_track_notify(LocalPlaybackTrackNotification notification,
								   const ret_t &status, const qarn_track_id &track_id,
								   int32_t timeline_index, int32_t position_ms,
								   time_point_ns time) = 0;
	[[nodiscard]] virtual ret_t local_playback_on_notify_with_payload(LocalPlaybackPayloadNotification kind,
									  const local_playback_payload &payload,
									  int32_t timeline_index, time_point_ns time) = 0;
};

const char *to_string(engine_callbacks::LocalPlaybackTrackNotification notification) noexcept;
const char *to_string(PlaybackNotification notification) noexcept;
const char *to_string(LocalPlaybackPayloadNotification kind) noexcept;

} // namespace qarn
