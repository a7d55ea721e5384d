#pragma once

// The audio engine as the playback module drives it. Every operation runs
// on the playback thread.

#include "qarn/collection/loudness_info.h"
#include "qarn/engine_core/engine_callbacks.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/content_provider.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/track_id.h"
#include "qarn/util/jwt.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qarn {

class qarn_timeline_entry;

// What an engine is started with.
struct engine_start_params {
	int32_t content_provider = 0;
	int32_t zone_content_provider = 0;
	std::string soundzone_id;
	std::string channel_id;
	std::string device_id;
	std::string iso_country;
	qarn_jwt_token access_token;
};

// One track the engine is asked to play or prefetch.
struct engine_queue_entry {
	qarn_track_id track_id;
	content_provider_id content_provider = content_provider_id::NONE;
	bitrate_t bitrate = bitrate_t::NORMAL;
	duration_ns duration = 0;
	// The track's measured loudness; the pipe turns it into the track's
	// gain with the "loudness" setting of the moment it starts.
	loudness_info loudness;
	int32_t timeline_index = -1;
	// What the track database said as the track was queued, before any
	// download of it began: a stream of a track it held as stored means
	// the two disagree, while one it did not is the download that stores it.
	bool stored = false;
};

// The description of one queue position; the caller zeroes it.
struct engine_metadata {
	char track_id[257]{};
	duration_ns duration = 0;
	int32_t absolute_index = 0;
	int32_t relative_index = 0;
	int32_t timeline_index = 0;
};

// Kinds of the fault operation: the next step of that kind fails.
enum class engine_fault : int32_t {
	STREAM = 0,
	DECODER_OPEN = 1,
	READ = 2,
};

class qarn_engine_interface {
public:
	virtual ~qarn_engine_interface() = default;

	// FAIL_UNAVAILABLE without a sound zone id, device id or country.
	[[nodiscard]] virtual ret_t init(const engine_start_params &params, std::unique_ptr<engine_callbacks> callbacks,
					 time_point_ns now) = 0;
	// Decodes and delivers what is due; FAIL_UNINITIALIZED before init.
	[[nodiscard]] virtual ret_t pump(time_point_ns now) = 0;
	[[nodiscard]] virtual ret_t play() = 0;
	[[nodiscard]] virtual ret_t pause() = 0;
	[[nodiscard]] virtual ret_t stop() = 0;
	[[nodiscard]] virtual ret_t skip(bool crossfade) = 0;
	[[nodiscard]] virtual ret_t seek_ms(int64_t position_ms) = 0;
	// Seconds into the playing entry, never negative.
	virtual double position_s() const = 0;
	// relative_index: 0 the entry playing, 1 the next, -1 and -2 the ones
	// played before.
	[[nodiscard]] virtual ret_t get_metadata(engine_metadata &out, int32_t relative_index) const = 0;
	[[nodiscard]] virtual ret_t queue_entry(const qarn_timeline_entry &entry, int32_t timeline_position) = 0;
	[[nodiscard]] virtual ret_t queue_size(int32_t &out) const = 0;
	[[nodiscard]] virtual ret_t queue_clear() = 0;
	[[nodiscard]] virtual ret_t request_offline_token(const char *app_name) = 0;
	// FAIL_BUSY while a prefetch runs.
	[[nodiscard]] virtual ret_t request_prefetch(const engine_queue_entry &entry) = 0;
	virtual void fault(engine_fault kind) = 0;
	virtual json_ptr to_json() const = 0;
	virtual content_provider_id get_content_provider_id() const = 0;
	// Stops the workers and lets go of what the engine holds.
	virtual void shutdown() = 0;
};

} // namespace qarn
