/*
 * Plays queued tracks one at a time, moving bytes from a stream pipe through a decoder to the
 * callbacks in steps that pump() drives. load_next() takes a track off the queue and starts its
 * pipe, decode_some() fills one pending block of samples, deliver() offers that block to the
 * receiver, and end_track() reports the end and frees the place for the next track. Calls such as
 * skip() and seek_ms() change the same state and leave the follow-up to the next pump. Failures of
 * callbacks are collected on the way and returned by the operation that ran. Queue and playback
 * operations fail until init() has succeeded.
 */
#include "qarn/engine_core/kelvane_engine.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/engine_core/device_secret.h"
#include "qarn/engine/fixed_buf.h"
#include "qarn/interfaces/monitor_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_tinyhttp.h"
#include "qarn/service_hosts.h"
#include "qarn/timeline/timeline_entry.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <algorithm>
#include <cstring>

namespace qarn {
namespace {

using track_notification = engine_callbacks::LocalPlaybackTrackNotification;

// Bytes the decoder is fed at once.
constexpr size_t FEED_SIZE = 16384;
constexpr const char *ITEM_ID = "PART0000";
// What the receiver may hold beyond a crossfade: enough for a device's own
// buffer and a late tick, little enough to keep notifications near the ear.
constexpr double AHEAD_MARGIN_MS = 1000.0;

// The number indexes the names unchecked, so their order has to follow the values of play_state.
const char *state_name(int state)
{
	static constexpr const char *names[] = {"stopped", "playing", "paused"};
	return names[state];
}

} // namespace

std::unique_ptr<qarn_engine_interface> qarn_engine_kelvane::create(const engine_peers &peers, qarn_select &loop)
{
	return std::make_unique<qarn_engine_kelvane>(peers, loop, make_tinyhttp_request_creator(loop, peers.requests));
}

qarn_engine_kelvane::qarn_engine_kelvane(const engine_peers &peers, qarn_select &loop, request_creator creator)
	: app_(peers.app), cache_peer_(peers.diskcache), loop_(loop), creator_(std::move(creator)),
	  token_gate_(peers.requests.auth, loop), buffer_(std::make_unique<stream_buffer>())
{
	monitor_ = peers.monitor;
	// The decoder writes into this block, so one decode yields at most a quarter of what a pump
	// may deliver.
	pending_.resize(MAX_VALUES_PER_PUMP / 4);
}

qarn_engine_kelvane::~qarn_engine_kelvane()
{
	// Does nothing more for the pipes and the disk cache if the owner already shut the engine
	// down. Its thread check applies here too: the engine has to be destroyed on the playback
	// thread.
	shutdown();
}

ret_t qarn_engine_kelvane::init(const engine_start_params &params, std::unique_ptr<engine_callbacks> callbacks,
				time_point_ns)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (params.soundzone_id.empty() || params.device_id.empty() || params.iso_country.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "Engine needs a sound zone id, device id and country (have '%s', '%s', '%s')",
				params.soundzone_id, params.device_id, params.iso_country);
	if (!callbacks)
		return QARN_RET(FAIL_PARAM, "Engine started without callbacks");
	// Taken over only after the checks above, so a refused init() leaves the engine as it was.
	callbacks_ = std::move(callbacks);
	if (app_) {
		content_url_ = get_host_url(app_->get_config(), HOST_CONTENT);
		if (ret_t ret = make_device_cache_key(app_->get_config(), params.device_id, key_id_, cipher_)) {
			// Without the device's key nothing is read from or written to
			// the cache: tracks stream, and no file is ever in the clear.
			key_id_.clear();
			// make_device_cache_key() leaves both values alone when it fails, so without this an
			// earlier init's key would stay in use.
			cipher_.reset();
			QARN_LOG(LOG_ENGINE, log_severity::WARN)
				.append_cstr("No cache key, tracks play from the network only: ")
				.append_ret(ret);
		}
		diskcache_ = cache_peer_;
		if (diskcache_) {
			// A slot that cannot be registered is logged and does not fail the start.
			for (int32_t slot : {STREAM_RESOURCE, PREFETCH_RESOURCE})
				if (ret_t reg = diskcache_->register_resource(slot, &loop_))
					QARN_LOG_FAILURE(reg, LOG_ENGINE, log_severity::WARN);
		}
	}
	initialised_ = true;
	return {};
}

void qarn_engine_kelvane::shutdown()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	// The pipes go before their resource slots are unregistered, as they were started on those
	// slots. Clearing the pointer and the flag at the end makes a second call harmless and lets
	// later operations fail as uninitialised.
	if (prefetch_) {
		prefetch_->shut_down();
		prefetch_.reset();
	}
	current_.reset();
	if (diskcache_) {
		for (int32_t slot : {STREAM_RESOURCE, PREFETCH_RESOURCE})
			(void)diskcache_->unregister_resource(slot);
		diskcache_ = nullptr;
	}
	initialised_ = false;
}

// A failing callback does not break off the operation that made the call, whose state changes
// still have to be completed. The failures are chained here, and the operation hands them out at
// its end with std::exchange, so that one failure is not returned twice.
void qarn_engine_kelvane::note(ret_t result)
{
	if (result)
		callback_failure_ = ret_chain(callback_failure_, std::move(result));
}

void qarn_engine_kelvane::notify(PlaybackNotification notification, time_point_ns now)
{
	// The receiver drops what it holds (a crossfade flush keeps less than
	// the margin), so waiting on its old fill would delay what comes next.
	if (notification == kPlaybackEventAudioFlush || notification == kPlaybackEventAudioCrossfadeFlush ||
	    notification == kCorvoPlaybackNotifyStop)
		receiver_buffered_ms_ = 0.0;
	note(callbacks_->playback_on_notify(notification, now, QARN_FFL));
}

void qarn_engine_kelvane::notify_track(track_notification notification, const ret_t &status, const queued_track &track,
				       int32_t position, time_point_ns now)
{
	if (status)
		QARN_LOG(LOG_ENGINE, log_severity::WARN)
			.append_cstr(to_string(notification))
			.append_cstr(" track '")
			.append_string(std::string(track.entry.track_id.view()))
			.append_cstr("': ")
			.append_ret(status);
	note(callbacks_->local_playback_on_track_notify(notification, status, track.entry.track_id,
							track.entry.timeline_index, position, now));
}

loudness_params qarn_engine_kelvane::loudness_settings() const
{
	return app_ ? loudness_params(app_->get_config()) : loudness_params{};
}

track_entry qarn_engine_kelvane::resource_of(const engine_queue_entry &entry, int32_t slot) const
{
	track_entry out;
	out.resource_id = slot;
	out.track_id = entry.track_id;
	// The key id is part of the resource key, so audio stored under another cache key is addressed
	// as a different resource. The slot keeps the playing stream and a prefetch apart.
	out.resource_key = {resource_type::AUDIO_DATA, entry.content_provider, entry.bitrate, key_id_};
	out.item_id = ITEM_ID;
	return out;
}

ret_t qarn_engine_kelvane::queue_entry(const qarn_timeline_entry &entry, int32_t timeline_position)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	engine_queue_entry queued;
	queued.track_id = entry.track_id;
	queued.content_provider = entry.content_provider;
	queued.bitrate = stored_bitrate(entry.bitrate);
	queued.duration = entry.get_duration();
	queued.loudness = entry.loudness;
	queued.timeline_index = timeline_position;
	queued.stored = entry.has_flags(timeline_flag::Cached);
	return queue_track(queued);
}

ret_t qarn_engine_kelvane::queue_track(const engine_queue_entry &entry)
{
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	if (entry.track_id.empty())
		return QARN_RET(FAIL_PARAM, "Queued entry %d has no track id", entry.timeline_index);
	// The absolute index counts accepted entries and goes on across queue_clear(), so two entries
	// queued in this engine do not share one.
	queue_.push_back({entry, next_absolute_index_++});
	notify(kPlaybackNotifyQueueChanged, qarn_now());
	return std::exchange(callback_failure_, nullptr);
}

ret_t qarn_engine_kelvane::queue_size(int32_t &out) const
{
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	out = static_cast<int32_t>(queue_.size());
	return {};
}

ret_t qarn_engine_kelvane::queue_clear()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	if (queue_.empty())
		return {};
	queue_.clear();
	notify(kPlaybackNotifyQueueChanged, qarn_now());
	return std::exchange(callback_failure_, nullptr);
}

ret_t qarn_engine_kelvane::play()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	const time_point_ns now = qarn_now();
	// Becoming active is reported ahead of the play itself. load_next() takes the flag back when
	// the queue runs out after a track, so a later play() or a newly queued track reports it
	// again.
	if (!became_active_) {
		became_active_ = true;
		notify(kPlaybackNotifyBecameActive, now);
	}
	if (state_ != play_state::PLAYING) {
		state_ = play_state::PLAYING;
		notify(kPlaybackNotifyPlay, now);
		// Resume is told only for a track whose pause was told. The track itself is not started
		// here: with nothing current, the next pump loads it from the queue.
		if (current_ && current_->paused_notified) {
			current_->paused_notified = false;
			notify_track(track_notification::kLocalPlaybackNotifyResumeTrack, {}, current_->queued, position_ms(),
				     now);
		}
	}
	return std::exchange(callback_failure_, nullptr);
}

ret_t qarn_engine_kelvane::pause()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	if (state_ == play_state::PAUSED)
		return {};
	const time_point_ns now = qarn_now();
	state_ = play_state::PAUSED;
	// A track of which the receiver has taken no samples yet has not been reported as started, so
	// it gets no pause notification, and play() then sends no resume for it either.
	if (current_ && current_->did_start && !current_->paused_notified) {
		current_->paused_notified = true;
		notify_track(track_notification::kLocalPlaybackNotifyPauseTrack, {}, current_->queued, position_ms(), now);
	}
	notify(kPlaybackNotifyPause, now);
	return std::exchange(callback_failure_, nullptr);
}

ret_t qarn_engine_kelvane::stop()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	const time_point_ns now = qarn_now();
	if (current_)
		end_track(now, std::nullopt, {});
	// end_track() has just set this flag. Left set, the next play() would announce its first track
	// as a transition from the stopped one. The queue is kept, so that play() goes on with the
	// entry after it.
	moving_on_ = false;
	state_ = play_state::STOPPED;
	notify(kCorvoPlaybackNotifyStop, now);
	return std::exchange(callback_failure_, nullptr);
}

ret_t qarn_engine_kelvane::skip(bool crossfade)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	if (!current_ && queue_.empty())
		return QARN_RET(FAIL_NOT_FOUND, "Nothing to skip");
	const time_point_ns now = qarn_now();
	// With a track playing, the queue stays whole and its front is what the next pump loads. With
	// none playing, the front entry itself is the one skipped.
	if (current_)
		end_track(now, std::nullopt, {});
	else
		queue_.pop_front();
	notify(crossfade ? kPlaybackEventAudioCrossfadeFlush : kPlaybackEventAudioFlush, now);
	return std::exchange(callback_failure_, nullptr);
}

ret_t qarn_engine_kelvane::seek_ms(int64_t target_ms)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	// The sample rate is needed to turn the target into frames, so a seek has to wait until the
	// decoder has read the format from the stream.
	if (!current_ || !current_->decoder || !current_->decoder->format_known())
		return QARN_RET(FAIL_NOT_READY, "No playing track to seek in");
	// A duration of 0 means no upper bound is known here and only negative targets are refused. A
	// target exactly at the end is accepted.
	if (target_ms < 0 || (current_->queued.entry.duration > 0 && target_ms * NS_PER_MS > current_->queued.entry.duration))
		return QARN_RET(FAIL_PARAM, "Seek to %lld ms is outside the track", static_cast<long long>(target_ms));
	const time_point_ns now = qarn_now();
	const duration_ns from = static_cast<duration_ns>(position_ms()) * NS_PER_MS;
	// The pipe starts again from the track's first byte and the decoded
	// audio before the target is dropped: Ogg has no index to jump by, and
	// the start of a track is most likely cached.
	const int64_t frames = target_ms * current_->decoder->format().sample_rate / 1000;
	// The frame count had to be worked out before this, while the decoder still existed. Decoded
	// samples, decoder, pipe and buffered bytes are all dropped before the new pipe starts, or the
	// new decoder would be fed bytes from the old position ahead of the track's first ones.
	drop_pending();
	current_->decoder.reset();
	current_->pipe.reset();
	buffer_->clear();
	current_->frames_to_drop = frames;
	// Shows the target as the position at once, while the audio before it is still being decoded
	// and dropped. At 44100 Hz a seek to 90000 ms gives 3969000 frames, which position_ms() turns
	// back into 90000.
	current_->frames_played = current_->frames_to_drop;
	start_pipe(*current_);
	notify(kPlaybackEventAudioFlush, now);
	local_playback_payload payload;
	payload.track_id = current_->queued.entry.track_id;
	payload.from_position = from;
	payload.to_position = target_ms * NS_PER_MS;
	note(callbacks_->local_playback_on_notify_with_payload(kLocalPlaybackNotifyPositionChanged, payload,
								  current_->queued.entry.timeline_index, now));
	return std::exchange(callback_failure_, nullptr);
}

// Counts the frames the receiver has taken, not those decoded or heard. It is 0 until the first
// decoded block has set the track's format.
int32_t qarn_engine_kelvane::position_ms() const noexcept
{
	if (!current_ || current_->format.sample_rate <= 0)
		return 0;
	return static_cast<int32_t>(current_->frames_played * 1000 / current_->format.sample_rate);
}

double qarn_engine_kelvane::position_s() const
{
	if (!current_ || current_->format.sample_rate <= 0)
		return 0.0;
	return static_cast<double>(current_->frames_played) / current_->format.sample_rate;
}

ret_t qarn_engine_kelvane::get_metadata(engine_metadata &out, int32_t relative_index) const
{
	const queued_track *track = nullptr;
	if (relative_index < 0) {
		// Widened before the negation, as the lowest int32_t has no positive counterpart. The
		// history has its newest track in front: -1 gives index 0 and -2 gives index 1.
		const size_t back = static_cast<size_t>(-static_cast<int64_t>(relative_index)) - 1;
		if (back < history_.size())
			track = &history_[back];
	} else if (relative_index == 0) {
		if (current_)
			track = &current_->queued;
	} else {
		const size_t at = static_cast<size_t>(relative_index) - 1;
		if (at < queue_.size())
			track = &queue_[at];
	}
	if (!track)
		return QARN_RET(FAIL_BAD_INDEX, "No engine entry at relative index %d", relative_index);
	const std::string_view id = track->entry.track_id.view();
	// Copies at most 256 bytes and writes no terminator: the caller's zeroed struct supplies it.
	std::memcpy(out.track_id, id.data(), std::min(id.size(), sizeof(out.track_id) - 1));
	out.duration = track->entry.duration;
	out.absolute_index = track->absolute_index;
	out.relative_index = relative_index;
	out.timeline_index = track->entry.timeline_index;
	return {};
}

void qarn_engine_kelvane::fault(engine_fault kind)
{
	// Each flag is used up by one step: STREAM by the next start_pipe(), which a seek also runs,
	// DECODER_OPEN by the next open_decoder() that has a content type, READ by the next decode.
	switch (kind) {
	case engine_fault::STREAM:
		fault_stream_ = true;
		break;
	case engine_fault::DECODER_OPEN:
		fault_open_ = true;
		break;
	case engine_fault::READ:
		fault_read_ = true;
		break;
	}
}

ret_t qarn_engine_kelvane::request_offline_token(const char *)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	// A device whose cache key could not be made still plays, from the
	// network only: it has no token to give, which is no failure.
	if (key_id_.empty()) {
		QARN_LOG(LOG_ENGINE, log_severity::NOTICE).append_cstr("No cache key, so no offline token");
		return {};
	}
	return callbacks_->offline_update_token("TOKEN", 5, key_id_.c_str());
}

ret_t qarn_engine_kelvane::request_prefetch(const engine_queue_entry &entry)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	if (prefetch_ && !prefetch_->done())
		return QARN_RET(FAIL_BUSY, "A prefetch runs, track '%s' waits", entry.track_id.c_str());
	// Playing can do without a cipher, by streaming; a prefetch has nowhere to put its bytes
	// without one.
	if (!cipher_)
		return QARN_RET(FAIL_UNAVAILABLE, "No cache key to prefetch track '%s' with", entry.track_id.c_str());
	prefetch_pipe_params params;
	params.entry = resource_of(entry, PREFETCH_RESOURCE);
	params.loudness = entry.loudness;
	params.settings = loudness_settings();
	params.creator = creator_;
	params.token_gate = &token_gate_;
	params.content_url = content_url_;
	params.quality = bitrate_names().name_of(entry.bitrate);
	params.troubles = &prefetch_troubles_;
	// Ends the finished prefetch before its successor is built. A plain assignment would construct
	// the new pipe first, with both on the same resource slot for a moment.
	prefetch_.reset();
	prefetch_ = std::make_unique<prefetch_pipe>(*callbacks_, *cipher_, std::move(params));
	prefetch_->start();
	return {};
}

json_ptr qarn_engine_kelvane::to_json() const
{
	json_ptr out = json_make_object();
	json_add_cstr(out.get(), "state", state_name(static_cast<int>(state_)));
	json_add_double(out.get(), "position", position_s());
	json_add_int(out.get(), "queue_size", static_cast<int32_t>(queue_.size()));
	json_add_int(out.get(), "stream_buffer_bytes", static_cast<int32_t>(buffer_->available()));
	json_add_bool(out.get(), "prefetching", prefetch_ && !prefetch_->done());
	const auto entry_json = [](const queued_track &track) {
		json_ptr item = json_make_object();
		json_add_string(item.get(), "track_id", std::string(track.entry.track_id.view()));
		json_add_int(item.get(), "timeline_index", track.entry.timeline_index);
		json_add_int(item.get(), "absolute_index", track.absolute_index);
		json_add_double(item.get(), "duration", static_cast<double>(track.entry.duration) / 1e9);
		json_add_double(item.get(), "integrated_loudness", track.entry.loudness.integrated_track);
		return item;
	};
	if (current_) {
		json_ptr playing = entry_json(current_->queued);
		json_add_bool(playing.get(), "from_network", current_->pipe && current_->pipe->from_network());
		if (current_->pipe)
			json_add_double(playing.get(), "gain", current_->pipe->gain());
		// The JSON object takes over the reference, hence release(): keeping it in the json_ptr as
		// well would free it twice.
		json_object_object_add(out.get(), "playing", playing.release());
	}
	json_ptr queue(json_object_new_array());
	for (const queued_track &track : queue_)
		json_object_array_add(queue.get(), entry_json(track).release());
	json_object_object_add(out.get(), "queue", queue.release());
	return out;
}

// Runs for a new track and again for a seek, so the loudness settings are read afresh both times.
// The cipher pointer is null when the device has no cache key.
void qarn_engine_kelvane::start_pipe(playing_track &track)
{
	stream_pipe_params params;
	params.entry = resource_of(track.queued.entry, STREAM_RESOURCE);
	params.loudness = track.queued.entry.loudness;
	params.settings = loudness_settings();
	params.cipher = cipher_.get();
	params.creator = creator_;
	params.token_gate = &token_gate_;
	params.content_url = content_url_;
	params.quality = bitrate_names().name_of(track.queued.entry.bitrate);
	params.timeout = stream_timeout_;
	params.fail_download = std::exchange(fault_stream_, false);
	params.troubles = &stream_troubles_;
	track.pipe = std::make_shared<stream_pipe>(*callbacks_, *buffer_, std::move(params));
	track.pipe->start();
}

void qarn_engine_kelvane::rerun_health_checks()
{
	if (app_ == nullptr || monitor_ == nullptr)
		return;
	// The task captures the monitor and not the engine, so it does not depend on the engine still
	// existing when it runs.
	qarn_monitor_interface *monitor = monitor_;
	const ret_t posted = app_->post(
		[monitor]() -> ret_t {
			QARN_LOG_FAILURE(monitor->rerun_tasks_for_troubles(), LOG_ENGINE, log_severity::WARN);
			return {};
		},
		QARN_FFL);
	QARN_LOG_FAILURE(posted, LOG_ENGINE, log_severity::WARN);
}

bool qarn_engine_kelvane::load_next(time_point_ns now)
{
	if (queue_.empty()) {
		// The last track ended and nothing follows: the engine idles, and
		// what is queued later starts afresh.
		moving_on_ = false;
		// Inactive is reported once, and only after a track has ended. An engine that was told to
		// play with an empty queue stays active and waits.
		if (std::exchange(track_ended_, false) && became_active_) {
			became_active_ = false;
			notify(kPlaybackNotifyBecameInactive, now);
		}
		return false;
	}
	if (!became_active_) {
		became_active_ = true;
		notify(kPlaybackNotifyBecameActive, now);
	}
	track_ended_ = false;
	// Not emplace(): clang judges the nested type not default-constructible
	// while the engine class is still being defined, and keeps that answer.
	current_ = playing_track{};
	current_->queued = std::move(queue_.front());
	queue_.pop_front();
	buffer_->clear();
	underrun_logged_ = false;
	// The timeline marks the entry taken before it starts, so a restart
	// between the two neither repeats nor loses it.
	if (std::exchange(moving_on_, false))
		notify_track(track_notification::kLocalPlaybackTransitionStart, {}, current_->queued, 0, now);
	notify_track(track_notification::kLocalPlaybackNotifyStartTrack, {}, current_->queued, 0, now);
	start_pipe(*current_);
	return true;
}

void qarn_engine_kelvane::drop_pending() noexcept
{
	pending_read_ = 0;
	pending_fill_ = 0;
	pending_marker_ = false;
}

// Ends the current track, with a failure notification before the stop notification if one is
// given. The position and the status have to be used before current_ is reset: the format goes
// with the track, and the status may refer into its pipe. Callers must not touch their references
// to the track, pipe or decoder afterwards.
void qarn_engine_kelvane::end_track(time_point_ns now, std::optional<track_notification> failure, const ret_t &status)
{
	playing_track &track = *current_;
	const int32_t position = position_ms();
	if (failure)
		notify_track(*failure, status, track.queued, position, now);
	notify_track(track_notification::kLocalPlaybackNotifyStopTrack, {}, track.queued, position, now);
	track_ended_ = true;
	moving_on_ = true;
	history_.push_front(track.queued);
	// Two entries are enough for the relative indexes -1 and -2 of get_metadata().
	if (history_.size() > 2)
		history_.pop_back();
	drop_pending();
	current_.reset();
	buffer_->clear();
}

// Works until there are samples to deliver or the track is over, and then returns true so that
// pump() goes round again. False means that the pipe has to bring more first. The order of the
// steps matters: the decoder is emptied before it is fed, and buffered bytes are used up before
// the pipe's end or failure counts.
bool qarn_engine_kelvane::decode_some(time_point_ns now)
{
	playing_track &track = *current_;
	stream_pipe &pipe = *track.pipe;
	if (pipe.take_http_started()) {
		// Told now, when the download may be over and the track stored:
		// only what the database said at the queueing tells a mismatch.
		const ret_t mismatch = track.queued.entry.stored
					       ? QARN_RET(FAIL_MISS_FILE, "The track database holds the track as stored")
					       : ret_t{};
		notify_track(track_notification::kLocalPlaybackHttpStreamStarted, mismatch, track.queued, position_ms(),
			     now);
	}
	// A value from open_decoder() is this method's own result; no value means the decoder is open
	// and decoding can go on.
	if (!track.decoder)
		if (const std::optional<bool> progressed = open_decoder(track, now))
			return *progressed;
	audio_decoder &decoder = *track.decoder;
	for (;;) {
		size_t produced = 0;
		ret_t ret = std::exchange(fault_read_, false) ? QARN_RET(FAIL_DECODER_READ, "Decoder read failed on request")
							      : decoder.decode(pending_, produced);
		if (ret) {
			// Some streams turn out to be unusable only once decoding has begun, so an open
			// failure can still surface here and is reported as such.
			end_track(now, ret_code(ret) == FAIL_DECODER_OPEN ? track_notification::kLocalPlaybackDecoderOpenFailed
									  : track_notification::kLocalPlaybackDecoderFailed,
				  ret);
			return true;
		}
		if (produced > 0) {
			if (take_decoded(track, produced))
				return true;
			continue;
		}
		if (decoder.finished()) {
			end_track(now, std::nullopt, {});
			return true;
		}
		// The decoder wants bytes.
		const std::span<const uint8_t> run = buffer_->pull_ptr();
		if (!run.empty()) {
			const size_t n = std::min(run.size(), FEED_SIZE);
			ret = decoder.feed(run.first(n));
			buffer_->pull_ptr_pulled(n);
			// Told after the bytes were released, so that the pipe finds the room when it looks.
			pipe.on_space();
			if (ret) {
				end_track(now, track_notification::kLocalPlaybackDecoderFailed, ret);
				return true;
			}
			continue;
		}
		// Reached only with an empty buffer, so the last bytes have been fed. The loop then goes
		// on until the decoder has given out what it still holds and says it is finished.
		if (pipe.ended()) {
			decoder.end_of_input();
			continue;
		}
		// Likewise checked last: a download that breaks off still plays the bytes that arrived
		// before the track fails.
		if (pipe.failure()) {
			end_track(now, track_notification::kLocalPlaybackHttpFailed, pipe.failure());
			return true;
		}
		if (!underrun_logged_) {
			underrun_logged_ = true;
			QARN_LOG(LOG_ENGINE, log_severity::NOTICE)
				.append_cstr("Stream buffer ran empty in track '")
				.append_string(std::string(track.queued.entry.track_id.view()))
				.append_cstr("', waiting for its bytes");
		}
		return false;
	}
}

// Gives no value once the decoder is open, false while the content type is still unknown, and true
// when the track has ended in a failure. As a seek drops the decoder, the decoder-open
// notification goes out again after it.
std::optional<bool> qarn_engine_kelvane::open_decoder(playing_track &track, time_point_ns now)
{
	stream_pipe &pipe = *track.pipe;
	if (!pipe.content_type()) {
		// A failure counts here only while the content type is missing. A pipe that failed later
		// still gets its decoder, for the bytes it has delivered.
		if (!pipe.failure())
			return false;
		end_track(now, track_notification::kLocalPlaybackHttpFailed, pipe.failure());
		return true;
	}
	ret_t ret = std::exchange(fault_open_, false) ? QARN_RET(FAIL_DECODER_OPEN, "Decoder open failed on request")
						      : make_audio_decoder(*pipe.content_type(), track.decoder);
	if (ret) {
		track.decoder.reset();
		end_track(now, track_notification::kLocalPlaybackDecoderOpenFailed, ret);
		return true;
	}
	local_playback_payload payload;
	payload.content_type = content_type_to_string(*pipe.content_type());
	payload.gain = pipe.gain();
	payload.track_id = track.queued.entry.track_id;
	payload.etag = pipe.etag();
	note(callbacks_->local_playback_on_notify_with_payload(kLocalPlaybackDecoderOpen, payload,
								  track.queued.entry.timeline_index, now));
	return std::nullopt;
}

bool qarn_engine_kelvane::take_decoded(playing_track &track, size_t produced)
{
	const pcm_format format = track.decoder->format();
	// A rate of 0 marks a track whose format is not set yet. The format is kept across a seek, so
	// this branch, with its marker for the receiver, runs once for a track.
	if (track.format.sample_rate == 0) {
		track.format = {format.channels, format.sample_rate, track.pipe->gain(),
				std::string(track.queued.entry.track_id.view()), 0};
		if (track.frames_to_drop > 0)
			track.frames_played = track.frames_to_drop;
		pending_marker_ = true;
	}
	size_t skip = 0;
	if (track.frames_to_drop > 0) {
		// Drops whole frames up to the seek target. Of 2048 stereo values, 1024 frames, with 1000
		// frames left to drop, 2000 values are skipped and 48 remain. With 5000 left, the whole
		// block goes and decode_some() decodes the next.
		const int64_t frames = static_cast<int64_t>(produced) / format.channels;
		const int64_t dropped = std::min(frames, track.frames_to_drop);
		track.frames_to_drop -= dropped;
		skip = static_cast<size_t>(dropped * format.channels);
	}
	if (skip == produced)
		return false;
	pending_read_ = skip;
	pending_fill_ = produced;
	underrun_logged_ = false;
	return true;
}

// Offers the pending samples and returns true only if all of them were taken. If the receiver
// takes 3000 of 4096 stereo values, the position moves on by 1500 frames, the result is false, and
// the next pump offers the other 1096.
bool qarn_engine_kelvane::deliver(time_point_ns now)
{
	playing_track &track = *current_;
	fixed_buf<short> view(pending_.data() + pending_read_, pending_fill_ - pending_read_, pending_marker_);
	double time_buffered_ms = 0.0;
	size_t consumed = 0;
	note(callbacks_->playback_on_audio_data(now, view, &track.format, &time_buffered_ms, &consumed));
	receiver_buffered_ms_ = time_buffered_ms;
	receiver_buffered_at_ = steady_now();
	// The count comes from the callback; a larger one than was offered would push the read
	// position past the fill.
	consumed = std::min(consumed, pending_fill_ - pending_read_);
	if (consumed == 0)
		return false;
	// Cleared only once something was taken, so an offer that was refused is repeated with its
	// marker.
	pending_marker_ = false;
	pending_read_ += consumed;
	track.frames_played += static_cast<int64_t>(consumed) / std::max(track.format.channels, 1);
	if (!track.did_start) {
		track.did_start = true;
		notify_track(track_notification::kLocalPlaybackNotifyDidStartTrack, {}, track.queued, position_ms(), now);
	}
	if (pending_read_ == pending_fill_)
		drop_pending();
	return pending_fill_ == 0;
}

// How much audio the receiver may hold before pump() pauses its deliveries. With crossfade off it
// is 1000 ms; a crossfade of 8 seconds makes it 9000 ms, and one of 90 is cut to 60 and makes it
// 61000 ms.
double qarn_engine_kelvane::ahead_limit_ms()
{
	if (app_ == nullptr)
		return AHEAD_MARGIN_MS;
	return ahead_limit_.get(app_->get_config(), [](const qarn_config &config) {
		const int64_t crossfade_s = config.get_bool("crossfade", nullptr, false)
						    ? config.get_int("crossfade_length", nullptr, 0)
						    : 0;
		return AHEAD_MARGIN_MS + 1000.0 * static_cast<double>(std::clamp<int64_t>(crossfade_s, 0, 60));
	});
}

double qarn_engine_kelvane::receiver_holds_ms() const
{
	// The receiver plays on in real time between deliveries.
	const double since_ms = static_cast<double>(steady_now() - receiver_buffered_at_) / NS_PER_MS;
	// If 1500 ms were reported 400 ms ago, 1100 ms are left. The result may fall below zero, which
	// simply reads as room for more.
	return receiver_buffered_ms_ - since_ms;
}

ret_t qarn_engine_kelvane::pump(time_point_ns now)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!initialised_)
		return QARN_RET(FAIL_UNINITIALIZED, "Engine not initialised");
	// Done ahead of the state check, so a finished prefetch is let go while paused or stopped too.
	if (prefetch_ && prefetch_->done())
		prefetch_.reset();
	if (state_ != play_state::PLAYING)
		return std::exchange(callback_failure_, nullptr);
	// Limits the samples delivered in one call, so that a receiver that takes everything cannot
	// hold the playback thread. It counts single values and not frames; ending one track and
	// loading the next costs nothing.
	size_t budget = MAX_VALUES_PER_PUMP;
	const double ahead_limit = ahead_limit_ms();
	while (budget > 0) {
		if (receiver_holds_ms() >= ahead_limit)
			break;
		if (!current_ && !load_next(now))
			break;
		if (pending_fill_ > pending_read_) {
			const size_t before = pending_fill_ - pending_read_;
			const bool all = deliver(now);
			const size_t taken = before - (pending_fill_ - pending_read_);
			budget -= std::min(budget, taken);
			// A receiver that left something behind is full for now, and offering the rest again
			// at once would only spin.
			if (!all)
				break;
			continue;
		}
		if (!decode_some(now))
			break;
	}
	return std::exchange(callback_failure_, nullptr);
}

} // namespace qarn
