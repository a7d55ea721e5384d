#pragma once

#include "qarn/config.h"
#include "qarn/engine/cache_cipher.h"
#include "qarn/engine_core/engine_interface.h"
#include "qarn/engine_core/prefetch_pipe.h"
#include "qarn/engine_core/stream_pipe.h"
#include "qarn/engine_decode/audio_decoder.h"
#include "qarn/request/request_context.h"
#include "qarn/request/request_handle.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_diskcache_interface;
class qarn_monitor_interface;
class qarn_select;

// The modules an engine works with, taken by the playback module's
// qarn_init. Without the application (tests) no setting is read and no
// cache is used; the disk cache may be missing.
struct engine_peers {
	qarn_application *app = nullptr;
	qarn_diskcache_interface *diskcache = nullptr;
	// Asked to run its checks again while track requests keep failing.
	qarn_monitor_interface *monitor = nullptr;
	// What the engine's track requests work with.
	request_context requests;
};

// The engine of content provider 6: a queue of tracks played one after the
// other, each brought in by the stream pipe (cache first, then network) and
// decoded in the pump, which hands the PCM to the playback module with a
// boundary marker at the first sample of every track.
class qarn_engine_kelvane final : public qarn_engine_interface {
public:
	// The engine's cache resource slots, registered with the disk cache for
	// the engine's life.
	static constexpr int32_t STREAM_RESOURCE = 0;
	static constexpr int32_t PREFETCH_RESOURCE = 1;
	// Values handed out in one pump at most: about 0.2 s of stereo audio.
	static constexpr size_t MAX_VALUES_PER_PUMP = 16384;

	static std::unique_ptr<qarn_engine_interface> create(const engine_peers &peers, qarn_select &loop);
	// With the download path given: tests and benchmarks.
	qarn_engine_kelvane(const engine_peers &peers, qarn_select &loop, request_creator creator);
	~qarn_engine_kelvane() override;

	ret_t init(const engine_start_params &params, std::unique_ptr<engine_callbacks> callbacks,
		   time_point_ns now) override;
	ret_t pump(time_point_ns now) override;
	ret_t play() override;
	ret_t pause() override;
	ret_t stop() override;
	ret_t skip(bool crossfade) override;
	ret_t seek_ms(int64_t position_ms) override;
	double position_s() const override;
	ret_t get_metadata(engine_metadata &out, int32_t relative_index) const override;
	ret_t queue_entry(const qarn_timeline_entry &entry, int32_t timeline_position) override;
	ret_t queue_size(int32_t &out) const override;
	ret_t queue_clear() override;
	ret_t request_offline_token(const char *app_name) override;
	ret_t request_prefetch(const engine_queue_entry &entry) override;
	void fault(engine_fault kind) override;
	json_ptr to_json() const override;
	content_provider_id get_content_provider_id() const override { return content_provider_id::KELVANE; }
	void shutdown() override;

	// Queues a track directly (what queue_entry makes of a timeline entry).
	ret_t queue_track(const engine_queue_entry &entry);
	// Longest silence of the content service before a stream fails.
	void set_stream_timeout(duration_ns timeout) noexcept { stream_timeout_ = timeout; }

private:
	enum class play_state { STOPPED, PLAYING, PAUSED };

	struct queued_track {
		engine_queue_entry entry;
		int32_t absolute_index = 0;
	};

	struct playing_track {
		queued_track queued;
		std::shared_ptr<stream_pipe> pipe;
		std::unique_ptr<audio_decoder> decoder;
		qarn_sample_format format;
		// Frames handed out and taken; frames still to drop after a seek.
		int64_t frames_played = 0;
		int64_t frames_to_drop = 0;
		bool did_start = false;
		bool paused_notified = false;
	};

	// Read for each track, so a changed setting applies from the next one.
	loudness_params loudness_settings() const;
	track_entry resource_of(const engine_queue_entry &entry, int32_t slot) const;
	void start_pipe(playing_track &track);
	// Makes the next queued track the playing one; false when none is left.
	bool load_next(time_point_ns now);
	// Decodes into the pending block; false when nothing came (underrun,
	// waiting for the content type, or the track just ended).
	bool decode_some(time_point_ns now);
	// Opens the decoder once the stream's type is known; nullopt when it is
	// open, else what decode_some answers.
	std::optional<bool> open_decoder(playing_track &track, time_point_ns now);
	// Keeps the decoded block unless all of it falls before the start
	// position; true when there is something to hand out.
	bool take_decoded(playing_track &track, size_t produced);
	// Hands out the pending block; false when the receiver took less.
	bool deliver(time_point_ns now);
	void end_track(time_point_ns now, std::optional<engine_callbacks::LocalPlaybackTrackNotification> failure,
		       const ret_t &status);
	void drop_pending() noexcept;
	int32_t position_ms() const noexcept;
	void notify(PlaybackNotification notification, time_point_ns now);
	void notify_track(engine_callbacks::LocalPlaybackTrackNotification notification, const ret_t &status,
			  const queued_track &track, int32_t position, time_point_ns now);
	void note(ret_t result);
	// How much the receiver may hold before the engine waits: a crossfade
	// needs the outgoing track's last fade length still unheard.
	double ahead_limit_ms();
	double receiver_holds_ms() const;
	// Asks the health monitor, on the application loop, to run its checks now.
	void rerun_health_checks();

	qarn_application *app_;
	// Read by the pump, on the playback thread.
	config_cached<double> ahead_limit_;
	// Where the cache slots go at init.
	qarn_diskcache_interface *cache_peer_;
	qarn_select &loop_;
	request_creator creator_;
	// Shared by the stream's and the prefetch's downloads.
	track_token_gate token_gate_;
	qarn_diskcache_interface *diskcache_ = nullptr;
	std::unique_ptr<engine_callbacks> callbacks_;
	std::unique_ptr<cache_cipher> cipher_;
	std::string key_id_;
	std::string content_url_;
	duration_ns stream_timeout_ = 30 * NS_PER_SEC;
	bool initialised_ = false;
	play_state state_ = play_state::STOPPED;
	bool became_active_ = false;
	// A track ended since the last one was loaded.
	bool track_ended_ = false;
	// A track ended by itself or by a skip: the next one to load is a
	// transition from it, not a fresh start.
	bool moving_on_ = false;

	std::deque<queued_track> queue_;
	std::optional<playing_track> current_;
	// The two tracks played last, newest first.
	std::deque<queued_track> history_;
	int32_t next_absolute_index_ = 0;

	std::unique_ptr<stream_buffer> buffer_;
	// Decoded values not yet taken by the receiver.
	std::vector<int16_t> pending_;
	size_t pending_read_ = 0;
	size_t pending_fill_ = 0;
	bool pending_marker_ = false;
	bool underrun_logged_ = false;
	// What the receiver said it held at the last delivery, and when (steady
	// clock). The engine keeps only so far ahead of what is heard: its track
	// notifications, played times and skips follow what it has delivered.
	double receiver_buffered_ms_ = 0.0;
	time_point_ns receiver_buffered_at_ = 0;
	// A notification the callbacks refused, kept for the pump's result.
	ret_t callback_failure_;

	bool fault_stream_ = false;
	bool fault_open_ = false;
	bool fault_read_ = false;

	std::unique_ptr<prefetch_pipe> prefetch_;

	qarn_monitor_interface *monitor_ = nullptr;
	// The failed track requests in a row of each pipe.
	request_troubles stream_troubles_{[this] { rerun_health_checks(); }};
	request_troubles prefetch_troubles_{[this] { rerun_health_checks(); }};
};

} // namespace qarn
