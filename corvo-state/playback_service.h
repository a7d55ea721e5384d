#pragma once

// The playback state service: answers corvo_state.PlaybackService from a
// cache of what it last reported, refreshed by application events, and
// streams each change to the subscribers of SubscribePlayback.
// Threads: the application thread. The audio-output reads run on the
// playback thread while this one waits, bounded by the playback module's
// wait limit; no other call waits on another thread.

#include "corvo-state/playback_service_base.h"
#include "corvo-state/service_base.h"
#include "qarn/audio_interface.h"
#include "util/clock.h"

#include <memory>
#include <optional>
#include <vector>

namespace qarn {
class qarn_application;
class qarn_dsp_interface;
class qarn_playback;
class qarn_session_interface;
} // namespace qarn

namespace corvo_state {

using playback_result = typed_state_result<SubscribePlaybackResponse>;

// The modules the service reads and drives, taken once at start-up; a null
// one is a missing module, which the operations that need it report.
struct playback_service_peers {
	qarn::qarn_playback *playback = nullptr;
	qarn::qarn_session_interface *session = nullptr;
	qarn::qarn_dsp_interface *dsp = nullptr;

	static playback_service_peers find_in(qarn::qarn_application &app);
};

// One position sample of a track event: wall-clock time and position, ns.
struct position_sample {
	qarn::time_point_ns time = 0;
	qarn::duration_ns position = 0;
};

class playback_service final : public PlaybackServiceBase, public service_base {
public:
	// With hook_audio_session the service answers the playback module's
	// audio-focus requests (and a missing playback module is a panic).
	playback_service(qarn::qarn_application *app, playback_service_peers peers, bool hook_audio_session = false);
	~playback_service() override;

	asyncapi2::lifetime SubscribePlayback(SubscribePlaybackRequest &&request,
					      asyncapi2::response_context<SubscribePlaybackResponse> context) override;
	asyncapi2::lifetime GetAvailableAudioOutputs(
		GetAvailableAudioOutputsRequest &&request,
		asyncapi2::response_context<AvailableAudioOutputsResponse> context) override;
	asyncapi2::lifetime GetAudioOutput(GetAudioOutputRequest &&request,
					   asyncapi2::response_context<AudioOutputResponse> context) override;
	asyncapi2::lifetime SetAudioOutput(SetAudioOutputRequest &&request,
					   asyncapi2::response_context<SetAudioOutputResponse> context) override;
	asyncapi2::lifetime GetAudioAllowed(GetAudioAllowedRequest &&request,
					    asyncapi2::response_context<AudioAllowedResponse> context) override;
	asyncapi2::lifetime SetAudioAllowed(SetAudioAllowedRequest &&request,
					    asyncapi2::response_context<SetAudioAllowedResponse> context) override;
	asyncapi2::lifetime GetPlaying(GetPlayingRequest &&request,
				       asyncapi2::response_context<PlayingResponse> context) override;
	asyncapi2::lifetime GetOutputtingMusic(GetOutputtingMusicRequest &&request,
					       asyncapi2::response_context<OutputtingMusicResponse> context) override;
	asyncapi2::lifetime SetPlaying(SetPlayingRequest &&request,
				       asyncapi2::response_context<SetPlayingResponse> context) override;
	asyncapi2::lifetime GetAvailablePlaybackOrders(
		GetAvailablePlaybackOrdersRequest &&request,
		asyncapi2::response_context<AvailablePlaybackOrdersResponse> context) override;
	asyncapi2::lifetime GetPlaybackOrder(GetPlaybackOrderRequest &&request,
					     asyncapi2::response_context<PlaybackOrderResponse> context) override;
	asyncapi2::lifetime SetPlaybackOrder(SetPlaybackOrderRequest &&request,
					     asyncapi2::response_context<SetPlaybackOrderResponse> context) override;
	asyncapi2::lifetime GetVolume(GetVolumeRequest &&request,
				      asyncapi2::response_context<VolumeResponse> context) override;
	asyncapi2::lifetime SetVolume(SetVolumeRequest &&request,
				      asyncapi2::response_context<SetVolumeResponse> context) override;
	asyncapi2::lifetime SetPlaySilence(SetPlaySilenceRequest &&request,
					   asyncapi2::response_context<SetPlaySilenceResponse> context) override;
	asyncapi2::lifetime SkipTrack(SkipTrackRequest &&request,
				      asyncapi2::response_context<SkipTrackResponse> context) override;
	asyncapi2::lifetime Seek(SeekRequest &&request, asyncapi2::response_context<SeekResponse> context) override;
	asyncapi2::lifetime TestPlaybackError(TestPlaybackErrorRequest &&request,
					      asyncapi2::response_context<TestPlaybackErrorResponse> context) override;

	[[nodiscard]] qarn::ret_t on_event(const qarn::qarn_event &event) override;
	[[nodiscard]] qarn::ret_t init() override;
	std::unique_ptr<state_result> build_state(const std::set<int32_t> &states) override;

	// The body of the audio-session hook: posts the focus notification to
	// the application loop and always answers false.
	bool audio_session_callback(bool request_focus);

private:
	// Refreshes: each stores a changed value and fills its state into out.
	[[nodiscard]] qarn::ret_t get_playing(playback_result &out, const std::optional<position_sample> &sample);
	[[nodiscard]] qarn::ret_t get_outputting_music(playback_result &out);
	[[nodiscard]] qarn::ret_t get_volume(playback_result &out);
	[[nodiscard]] qarn::ret_t get_playback_order(playback_result &out);
	[[nodiscard]] qarn::ret_t get_available_playback_orders(playback_result &out);
	[[nodiscard]] qarn::ret_t get_play_silence(playback_result &out);
	[[nodiscard]] qarn::ret_t get_audio_output(playback_result &out);
	[[nodiscard]] qarn::ret_t on_track_event(const qarn::qarn_event &event, playback_result &out);
	[[nodiscard]] qarn::ret_t on_audio_allowed(const qarn::qarn_event &event, playback_result &out);
	void fill_playback_error(const qarn::qarn_event &event, playback_result &out);

	[[nodiscard]] qarn::ret_t set_audio_allowed(bool allowed);
	[[nodiscard]] qarn::ret_t set_playing(bool playing);
	[[nodiscard]] qarn::ret_t set_volume(int32_t volume);
	[[nodiscard]] qarn::ret_t set_playback_order(int32_t order);
	[[nodiscard]] qarn::ret_t set_audio_output(const std::string &id);
	[[nodiscard]] qarn::ret_t set_play_silence(bool play_silence);
	[[nodiscard]] qarn::ret_t test_playback_error();

	void fill(int32_t state, playback_result &out) const;
	PlayingResponse playing_response() const;

	// Runs the lazy initialisation; false (after rejecting) when it failed.
	template <class Response>
	bool prologue(const asyncapi2::response_context<Response> &context);

	const playback_service_peers peers_;
	const bool hooked_;
	// What a posted focus job reaches the service through, weakly: a job
	// that runs after the service has gone does nothing. Both live and go
	// on the application thread.
	const std::shared_ptr<playback_service *> self_ = std::make_shared<playback_service *>(this);

	// The playback module starts with audio allowed, and reports only
	// changes of the permission.
	bool audio_allowed_ = true;
	bool playing_ = false;
	bool outputting_music_ = false;
	std::string timeline_id_;
	std::vector<int32_t> available_playback_orders_;
	int32_t playback_order_ = 0;
	int32_t volume_ = 0;
	qarn::time_point_ns time_ = 0;
	qarn::duration_ns track_position_ = 0;
	bool play_silence_ = false;
	// Unknown until first read from the DSP chain.
	std::optional<qarn::audio_output_description> audio_output_;
};

// Play modes as the messages carry them: 1 to 3 stay, any other is AUTO.
qarn::PlaybackOrder to_playback_order(int32_t mode) noexcept;
// The failed-track event's played-from value as the messages carry it.
PlayedFrom to_played_from(int32_t value) noexcept;

} // namespace corvo_state
